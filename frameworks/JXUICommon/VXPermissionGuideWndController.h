// The shared UI framework's permission guide: a title, a description, a guide image (a named
// image of a bundle, shown at the given height, or shorter on a screen too short for the window),
// and three buttons: settings, cancel and confirm
// (finish), each with its callback. loadWindow() builds the window; runModal() shows it modal to
// the application (without a nested event loop). Closing the window other than by a button counts
// as cancel.
//
// setNeedCheckMonitorFullDiskAuthorizationStatus is kept for the caller (the monitor's own access is
// not checked by this window).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QPointer>

#include <functional>

#include "frameworks/JXUICommon/JXBaseWindowController.h"

class AGButton;

class VXPermissionGuideWndController : public JXBaseWindowController {
  Q_OBJECT
 public:
  explicit VXPermissionGuideWndController(QWidget* parentWindow = nullptr);

  void setCenterPoint(QPoint center) { center_ = center; }
  void setTitle(const QString& title) { titleText_ = title; }
  void setDescription(const QString& description) { descriptionText_ = description; }
  // The image's name and the bundle it comes from (recorded; every bundle's images are ours).
  void setGuideImage(const QString& imageName, const QString& bundle, int height);
  void setSettingsButtonTitle(const QString& title) { settingsTitle_ = title; }
  void setCancelButtonTitle(const QString& title) { cancelTitle_ = title; }
  void setConfirmButtonTitle(const QString& title) { confirmTitle_ = title; }
  void setNeedCheckMonitorFullDiskAuthorizationStatus(bool need) { needCheck_ = need; }
  bool needCheckMonitorFullDiskAuthorizationStatus() const { return needCheck_; }
  void setSettingsBlock(std::function<void()> block) { settings_ = std::move(block); }
  void setFinishBlock(std::function<void()> block) { finish_ = std::move(block); }
  void setCancelBlock(std::function<void()> block) { cancel_ = std::move(block); }

  void loadWindow();
  void runModal();

  QString imageName() const { return imageName_; }
  QString imageBundle() const { return imageBundle_; }
  int imageHeight() const { return imageHeight_; }
  // The height the image is drawn at: imageHeight(), less on a screen too short for it.
  int shownImageHeight() const { return shownImageHeight_; }
  AGButton* settingsButton() const { return settingsButton_; }
  AGButton* cancelButton() const { return cancelButton_; }
  AGButton* confirmButton() const { return confirmButton_; }

 protected:
  void windowWillClose() override;

 private:
  QPoint center_;
  QString titleText_, descriptionText_, imageName_, imageBundle_;
  QString settingsTitle_, cancelTitle_, confirmTitle_;
  int imageHeight_ = 0;
  int shownImageHeight_ = 0;
  QPointer<QWidget> parentWindow_;
  bool needCheck_ = false;
  bool loaded_ = false;
  bool answered_ = false;
  std::function<void()> settings_, finish_, cancel_;
  AGButton* settingsButton_ = nullptr;
  AGButton* cancelButton_ = nullptr;
  AGButton* confirmButton_ = nullptr;
};
