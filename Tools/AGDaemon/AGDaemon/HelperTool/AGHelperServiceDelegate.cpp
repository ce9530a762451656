/*
 * Decides for a connection handed to the helper whether its peer may use it. The peer's audit
 * token goes through AGServiceDelegate::checkRequirements; a task with status 0 gets a new
 * AGHelperXpcService and a resumed connection, and any other outcome is logged, settled against
 * the refusal limit and answered with false. The one shared instance keeps that limit between
 * connections. setActivity has to be called before the listener starts, or the first connections
 * are not reported.
 */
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

// The instance is made on the first call and never deleted, so references to it hold until the
// process ends.
AGHelperServiceDelegate& AGHelperServiceDelegate::sharedManager() {
  static AGHelperServiceDelegate* instance = new AGHelperServiceDelegate();
  return *instance;
}

AGHelperServiceDelegate::AGHelperServiceDelegate() { AG_LOG("init..."); }

bool AGHelperServiceDelegate::shouldAcceptNewConnection(const platform::xpc::Listener* listener,
                                                        const std::shared_ptr<platform::xpc::Connection>& newConnection) {
  // Reported before the check, so a connection that is refused counts as activity too.
  if (activity_) activity_->touch();
  platform::log::Hold held;  // written once the outcome is known (AGServiceDelegate.h)
  AG_LOG("newConnection = %@", newConnection ? newConnection->description() : std::string("(null)"));
  platform::codesign::AuditToken token;
  if (newConnection) token = newConnection->auditToken();
  AGAdmission admission = AGServiceDelegate::checkRequirements(
      token,
      {"daemonHelper receive new connection taskRef == NULL", "PommelDaemon SecTaskValidateForRequirement2 retCheck: %d"},
      platform::codesign::SystemCodeSigning::shared().get());
  if (!admission.task) {
    AGServiceDelegate::settleRefusal(refusals_, held, token.euid());
    return false;
  }
  const SecTaskRef& taskRef = admission.task;
  if (admission.status == 0) {
    AG_LOG("listener = %@, newConnection = %@", listener ? listener->description() : std::string("(null)"),
           newConnection->description());
    // Interface and object are both set before resume(), so a call finds them in place.
    newConnection->setExportedInterface(agHelperXpcInterface());
    // Each call is made only while the peer still cannot be taken over by its user.
    newConnection->setExportedObject(AGServiceDelegate::exportWhileGuarded(
        std::make_shared<AGHelperXpcService>(activity_), platform::codesign::SystemCodeSigning::shared(), taskRef,
        newConnection, "pid " + std::to_string(token.pid())));
    newConnection->resume();
    return true;
  }
  AG_LOG_PLAIN("xpc SecTaskValidateForRequirement error:task %@ , token:%@", taskRef, token.words());
  // Path and name are looked up by pid for the log alone; the decision above rests on the audit
  // token.
  platform::proc::ProcFs procfs;
  pid_t pid = token.pid();
  auto path = procfs.path(pid);
  auto name = procfs.name(pid);
  AG_LOG_PLAIN("%s pid is %d, name is %@, path is %@", kMethodName, int(pid),
               name ? platform::Value(*name) : platform::Value(), path ? platform::Value(*path) : platform::Value());
  AGServiceDelegate::settleRefusal(refusals_, held, token.euid());
  return false;
}
