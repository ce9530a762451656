// The team user's details in the user item's popover: the user line, the computer's name, the
// administrator and the company, and a button to the organisation's administration console. A
// value wider than its line ends in "…" (the whole value in the line's tooltip).
//
// The console is the baseUrl of configuration category 4 (AGConfigManager), or the built-in
// kAGDefaultConsoleAddress, followed by "/d/reportform"; it opens in the default browser.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

inline constexpr const char* kAGDefaultConsoleAddress = "https://console.veltrano.com";

class AGUserInfoDetailViewController : public QWidget {
  Q_OBJECT
 public:
  explicit AGUserInfoDetailViewController(QWidget* parent = nullptr);

  void updateView();
  void updateViewConstraints() { updateView(); }
  void backgroundManageBtnOnClick();
  // The console's address the button opens.
  static QString consoleAddress();

  QLabel* companyNameLabel() const { return companyNameLabel_; }
  QWidget* companyNameContainerView() const { return companyNameContainerView_; }
  QLabel* userNameLabel() const { return userNameLabel_; }
  QLabel* deviceNameLabel() const { return deviceNameLabel_; }
  QLabel* adminLabel() const { return adminLabel_; }
  QPushButton* backgroundManageBtn() const { return backgroundManageBtn_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* companyNameLabel_;
  QWidget* companyNameContainerView_;
  QLabel* userNameLabel_;
  QLabel* deviceNameLabel_;
  QLabel* adminLabel_;
  QPushButton* backgroundManageBtn_;
};
