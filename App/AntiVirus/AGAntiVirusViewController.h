// The antivirus page. Its scans, threat list and version panel come with the antivirus console;
// until then the page holds the header bar (top 25, right 25) and its tab delegate.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QObject>
#include <QWidget>

#include <memory>

#include "App/AntiVirus/AGMainTabDelegate.h"
#include "App/Header/AGMainHeaderViewController.h"

class AGAntiVirusViewController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 540;

  explicit AGAntiVirusViewController(QWidget* parent = nullptr);

  QWidget* view() const { return view_; }
  AGMainHeaderViewController* headerViewController() const { return header_.get(); }
  void setMainTabDelegate(AGMainTabDelegate* delegate) { mainTabDelegate_ = delegate; }
  AGMainTabDelegate* mainTabDelegate() const { return mainTabDelegate_; }

 private:
  QWidget* view_;
  std::unique_ptr<AGMainHeaderViewController> header_;
  AGMainTabDelegate* mainTabDelegate_ = nullptr;
};
