#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperServiceDelegate.h"

#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperActivity.h"
#include "Tools/AGDaemon/AGDaemon/HelperTool/AGHelperXpcService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

using platform::codesign::SecTaskRef;

namespace {
constexpr const char* kMethodName = "-[AGHelperServiceDelegate listener:shouldAcceptNewConnection:]";
}

AGHelperServiceDelegate& AGHelperServiceDelegate::sharedManager() {
  static AGHelperServiceDelegate* instance = new AGHelperServiceDelegate();
  return *instance;
}

AGHelperServiceDelegate::AGHelperServiceDelegate() { AG_LOG("init..."); }

bool AGHelperServiceDelegate::shouldAcceptNewConnection(const platform::xpc::Listener* listener,
                                                        const std::shared_ptr<platform::xpc::Connection>& newConnection) {
  if (activity_) activity_->touch();
  AG_LOG("newConnection = %@", newConnection ? newConnection->description() : std::string("(null)"));
  const std::string r1 = AGServiceDelegate::requirement1(AGCertificateNameSetting());
  const std::string r2 = AGServiceDelegate::requirement2();

  platform::codesign::AuditToken token;
  if (newConnection) token = newConnection->auditToken();
  SecTaskRef taskRef = platform::codesign::SecTaskCreateWithAuditToken(nullptr, token);
  if (!taskRef) {
    AG_LOG_PLAIN("daemonHelper receive new connection taskRef == NULL");
    return false;
  }
  AG_LOG("taskRef = %@", taskRef);

  const platform::codesign::ValidateFunction validate = platform::codesign::validateForRequirementResolver();
  auto check = [&](const std::string& requirement) {
    return validate ? validate(taskRef, requirement) : platform::codesign::errSecCSUnimplemented;
  };
  int retCheck = check(r1);
  AG_LOG("SecTaskValidateForRequirement1 retCheck: %d", retCheck);
  if (retCheck != 0) {
    retCheck = check(r2);
    AG_LOG_PLAIN("PommelDaemon SecTaskValidateForRequirement2 retCheck: %d", retCheck);
  }
  if (retCheck == 0) {
    AG_LOG("listener = %@, newConnection = %@", listener ? listener->description() : std::string("(null)"),
           newConnection->description());
    newConnection->setExportedInterface(agHelperXpcInterface());
    newConnection->setExportedObject(std::make_shared<AGHelperXpcService>(activity_));
    newConnection->resume();
    return true;
  }
  AG_LOG_PLAIN("xpc SecTaskValidateForRequirement error:task %@ , token:%@", taskRef, token.words());
  platform::proc::ProcFs procfs;
  pid_t pid = token.pid();
  auto path = procfs.path(pid);
  auto name = procfs.name(pid);
  AG_LOG_PLAIN("%s pid is %d, name is %@, path is %@", kMethodName, int(pid),
               name ? platform::Value(*name) : platform::Value(), path ? platform::Value(*path) : platform::Value());
  return false;
}
