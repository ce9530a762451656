// The QR window's content (350 by 350, white): a title over a 170 by 170 code that the guardian
// scans with Natter.
//
// Made for a page of the guardian's mini program (initWithPageDesintation:title:), it asks the back
// end for the page's image once, when it is made (AGPCMInfoRequest, 4840): a spinner turns in the
// code's place until the image comes; a failure shows the toast "二维码获取失败：<reason>（<code>），请稍后再试"
// (AGPCMErrorReason) and the spinner keeps turning (there is no retry inside the window). Made with an image of the
// caller (initWithLocalQRCodeImage:title:) it shows that image at once and asks nothing.
//
// Shown in a window of its own, it styles that window when it appears (titled, closable, full-size
// content, transparent title bar without a title, movable by its background; neither resizable nor
// miniaturizable). showOvertimeErrorAndClose tells the user that binding timed out and closes that
// window 2.0 s later on the main queue's clock. Toasts are failure toasts (type 2) centred on the
// screen, above the window.
//
// A subclass adds its own views and requests in its constructor, after this class's.
//
// Thread-safety: GUI thread only; the request's completion comes on the main queue and is dropped
// when the controller is gone.
#pragma once

#include <QImage>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <memory>

class AGPCMInfoRequest;
class AGProgressIndicator;

class AGPCMQRCodeViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 350;
  static constexpr double kCloseDelaySeconds = 2.0;

  AGPCMQRCodeViewController(const QString& pageDesintation, const QString& title, QWidget* parent = nullptr);
  AGPCMQRCodeViewController(const QImage& localQRCodeImage, const QString& title, QWidget* parent = nullptr);
  ~AGPCMQRCodeViewController() override;

  QString QRCodeTitle() const { return QRCodeTitle_; }
  QString pageDesintation() const { return pageDesintation_; }
  QImage localQRCodeImage() const { return localQRCodeImage_; }
  std::shared_ptr<AGPCMInfoRequest> QRCodeRequest() const { return QRCodeRequest_; }
  // The code the image view shows (null until there is one).
  QImage QRCodeImage() const { return shownImage_; }

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* imageView() const { return imageView_; }
  AGProgressIndicator* progressIndicator() const { return progressIndicator_; }

  void showOvertimeErrorAndClose();
  void _showErrorTips(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
  virtual void viewWillAppear();

 private:
  AGPCMQRCodeViewController(const QString& title, QWidget* parent);
  void viewDidLoad();
  void _loadSubviews();
  void _loadWindow();
  void _requestQRCode();
  void showImage(const QImage& image);

  QString QRCodeTitle_;
  QString pageDesintation_;
  QImage localQRCodeImage_;
  QImage shownImage_;
  std::shared_ptr<AGPCMInfoRequest> QRCodeRequest_;
  QLabel* titleLabel_ = nullptr;
  QLabel* imageView_ = nullptr;
  AGProgressIndicator* progressIndicator_ = nullptr;
};
