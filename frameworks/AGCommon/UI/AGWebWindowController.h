// The shared framework's web window. This build has no web engine: the window names the page
// (its title and address) and offers to open the address in the default browser.
//
// Content types: 1 joining an organisation's team ("加入团队"). The address of a type is a
// setting (setAddressForContentType), with kJoinTeamAddress as the built-in one.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGWebWindowController;
class AGButton;

class AGWebWindowControllerDelegate {
 public:
  virtual ~AGWebWindowControllerDelegate() = default;
  virtual void webWindowWillClose(AGWebWindowController* controller) { (void)controller; }
};

class AGWebWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  static constexpr const char* kJoinTeamAddress = "https://team.veltrano.com/join";

  explicit AGWebWindowController(int contentType, QWidget* parentWindow = nullptr);

  int contentType() const { return contentType_; }
  QString address() const { return address_; }
  void setWebDelegate(AGWebWindowControllerDelegate* delegate) { webDelegate_ = delegate; }

  static void setAddressForContentType(int contentType, const QString& address);
  static QString addressForContentType(int contentType);

 protected:
  void windowWillClose() override;

 private:
  int contentType_;
  QString address_;
  AGWebWindowControllerDelegate* webDelegate_ = nullptr;
};
