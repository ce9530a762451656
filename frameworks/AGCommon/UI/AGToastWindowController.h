// The toast: a small frameless window with a text and, for types 1 (success) and 2 (failure), an
// icon; shown as a child window above a given window (or on its own), centred on a screen point,
// and hidden by itself after kToastSeconds on the platform clock.
//
//   auto* toast = new AGToastWindowController(parentWindow);   // owned by parentWindow when given
//   toast->setTips("已删除"); toast->setType(1); toast->setWindowCenterPositon(center);
//   toast->showWindow();
//
// Every toast shown is recorded (AGToastRecorder) with its text, type, centre and parent window, so
// tests assert what the user was told without reading pixels.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

struct AGToastRecord {
  QString tips;
  int type = 0;
  QPoint center;
  QString parentWindow;  // object name of the window it was shown above, empty for none
};

class AGToastRecorder {
 public:
  static const std::vector<AGToastRecord>& records();
  static std::optional<AGToastRecord> last();
  static void reset();
  static void record(AGToastRecord r);
};

class AGToastWindowController : public QObject {
  Q_OBJECT
 public:
  static constexpr double kToastSeconds = 2.0;
  enum Type { Plain = 0, Success = 1, Failure = 2 };

  explicit AGToastWindowController(QWidget* parentWindow = nullptr);
  ~AGToastWindowController() override;

  void setTips(const QString& tips);
  void setType(int type);
  void setWindowCenterPositon(QPoint center);
  // Shows the toast (above the parent window when there is one), key and in front; starts the
  // hide timer.
  void showWindow();
  QWidget* window() const { return window_; }
  QString tips() const { return tips_; }
  int type() const { return type_; }

 private:
  void layout();
  QPointer<QWidget> parent_;
  QPointer<QWidget> window_;
  QLabel* icon_ = nullptr;
  QLabel* text_ = nullptr;
  QString tips_;
  int type_ = 0;
  QPoint center_;
  bool centered_ = false;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};
