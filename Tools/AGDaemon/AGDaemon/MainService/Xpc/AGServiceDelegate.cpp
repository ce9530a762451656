/*
 * Decides which processes may connect to the daemon and what each may do once connected.
 * shouldAcceptNewConnection has checkRequirements test the peer's signature, derives its
 * identifier, nodes and routing name, registers it with the manager, and resumes it last, when
 * everything it can reach is in place. Each later call of the peer passes through a guard that
 * checks its process again before the service sees it. Refused attempts are logged through a rate
 * limit kept for each user. identifiers_, guarded by mu_, records the identifier behind each
 * routing name.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"

#include <atomic>
#include <climits>

#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/clock/Clock.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "platform/proc/ProcFs.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"

using platform::codesign::SecTaskRef;
using platform::xpc::Connection;

namespace {

constexpr const char* kMethodName = "-[AGServiceDelegate listener:shouldAcceptNewConnection:]";

// Quotes and backslashes are escaped so that a value stays one string inside a requirement and
// cannot add conditions of its own.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

platform::proc::ProcFs& procFs() {
  static platform::proc::ProcFs fs;
  return fs;
}

// The exported object of an admitted peer, behind a question asked before each of its calls:
// whether its process still runs what admission checked and still cannot be taken over by its
// user (CodeSigning::recheck). A peer that can now is no longer believed: the call is not made and
// its connection ends.
class ExportWhileGuarded final : public platform::xpc::ExportedObject {
 public:
  // The connection is held weakly because this object is handed to it as its exported object; a
  // strong reference back could keep both alive for good.
  ExportWhileGuarded(std::shared_ptr<platform::xpc::ExportedObject> inner,
                     std::shared_ptr<platform::codesign::CodeSigning> codeSigning, SecTaskRef task,
                     std::weak_ptr<Connection> connection, std::string peer)
      : inner_(std::move(inner)),
        codeSigning_(std::move(codeSigning)),
        task_(std::move(task)),
        connection_(std::move(connection)),
        peer_(std::move(peer)) {}

  // The check runs before each call, not once per connection, because a process can change after
  // admission. On a nonzero status the inner object is never reached, the reply is left uncalled,
  // and the connection, if it still exists, is invalidated.
  void invoke(const std::string& selector, const platform::Array& args, platform::xpc::Reply reply) override {
    if (int status = codeSigning_->recheck(task_); status != 0) {
      AG_LOG_PLAIN("xpc: call %s of %@ refused and its connection closed: its process can no longer be believed (%d)",
                   selector, peer_, status);
      if (auto connection = connection_.lock()) connection->invalidate();
      return;
    }
    inner_->invoke(selector, args, std::move(reply));
  }
  bool answersAtOnce(const std::string& selector) const override { return inner_->answersAtOnce(selector); }

 private:
  std::shared_ptr<platform::xpc::ExportedObject> inner_;
  std::shared_ptr<platform::codesign::CodeSigning> codeSigning_;
  SecTaskRef task_;
  std::weak_ptr<Connection> connection_;
  std::string peer_;
};

}  // namespace

// An empty setting counts as none and gives the default name. The setting is looked up at each
// call, for admissions as well as for AGIsProductProcess.
std::string AGCertificateNameSetting() {
  auto defaults = platform::defaults::UserDefaults::forDaemon(kAGDaemonBundleId);
  if (auto name = defaults->string(kAGCertificateNameKey); name && !name->empty()) return *name;
  return kAGDefaultCertificateName;
}

std::shared_ptr<platform::xpc::ExportedObject> AGServiceDelegate::exportWhileGuarded(
    std::shared_ptr<platform::xpc::ExportedObject> exported, std::shared_ptr<platform::codesign::CodeSigning> codeSigning,
    SecTaskRef task, const std::shared_ptr<Connection>& connection, std::string peer) {
  return std::make_shared<ExportWhileGuarded>(std::move(exported), std::move(codeSigning), std::move(task), connection,
                                              std::move(peer));
}

AGServiceDelegate& AGServiceDelegate::sharedManager() { return AGInstalled<AGServiceDelegate>::get(); }

void AGServiceDelegate::installShared(std::shared_ptr<AGServiceDelegate> instance) {
  AGInstalled<AGServiceDelegate>::install(std::move(instance));
}

AGServiceDelegate::AGServiceDelegate(AGDaemonXpcManager& manager, std::shared_ptr<AGXpcService> service,
                                     std::shared_ptr<platform::codesign::CodeSigning> codeSigning)
    : manager_(manager), service_(std::move(service)), codeSigning_(std::move(codeSigning)) {}

std::string AGServiceDelegate::requirement1(const std::string& certificateName) {
  return "anchor trusted and certificate leaf [subject.CN] = " + quoted(certificateName);
}

// The parentheses carry the rule: "and" binds tighter than "or", so without them the second and
// third identifiers would be accepted whatever the certificate.
std::string AGServiceDelegate::requirement2() {
  return std::string("anchor apple generic and certificate leaf [subject.OU] = ") + quoted(kAGTeamIdentifier) +
         " and (identifier " + quoted(kAGAppIdentifier) + " or identifier " + quoted(kAGDaemonIdentifier) +
         " or identifier " + quoted(kAGHelperIdentifier) + ")";
}

// An empty set is a valid answer: the peer may still be connected but speaks as no node. The
// daemon's and helper's own identifiers end up here.
std::set<uint64_t> AGServiceDelegate::nodesForIdentifier(const std::string& identifier) {
  if (identifier == kAGAppIdentifier) return {kAGNodeApp, kAGNodeAppScanLog};
  if (identifier == kAGMonitorIdentifier) return {kAGNodeMonitor};
  if (identifier == kAGUpdaterIdentifier) return {kAGNodeUpdater};
  return {};
}

std::string AGServiceDelegate::routingNameFor(const std::string& identifier, const std::string& procName) {
  if (identifier == kAGAppIdentifier) return std::string(kAGProcNameApp);
  if (identifier == kAGMonitorIdentifier) return std::string(kAGProcNameMonitor);
  if (identifier == kAGUpdaterIdentifier) return std::string(kAGProcNameUpdater);
  // Any other admitted program keeps its own name, unless that is one a node is routed to.
  if (procName == kAGProcNameApp || procName == kAGProcNameMonitor || procName == kAGProcNameUpdater) return {};
  return procName;
}

// Answers from what admission recorded last under that name; an empty string means nothing was
// entered.
std::string AGServiceDelegate::identifierForProcName(const std::string& procName) const {
  std::lock_guard lock(mu_);
  auto it = identifiers_.find(procName);
  return it == identifiers_.end() ? std::string() : it->second;
}

std::string AGServiceDelegate::getProcessNameWithConnection(const Connection& connection) const {
  pid_t pid = connection.processIdentifier();
  // Without a positive pid, or when the name cannot be read, the result is an empty string and the
  // logged ret is 0.
  auto name = pid > 0 ? procFs().name(pid) : std::nullopt;
  int ret = name ? int(name->size()) : 0;
  std::string procName = name.value_or("");
  AG_LOG("ret = %d, connectProcName = %@", ret, procName);
  return procName;
}

// The identifier of a task whose signature has just satisfied R1 or R2, asked of the same
// validation service with one identifier requirement per known program, against the signature that
// admission read (the process was looked at then).
std::string AGServiceDelegate::signingIdentifierOf(const SecTaskRef& task) const {
  // Tried in this order, and the first match wins. A signature that passed a requirement but
  // matches none of the five gives an empty identifier, which leads to no nodes.
  for (const char* id : {kAGAppIdentifier, kAGMonitorIdentifier, kAGUpdaterIdentifier, kAGDaemonIdentifier,
                         kAGHelperIdentifier}) {
    if (codeSigning_->satisfiesAsLastValidated(task, "identifier " + quoted(id)) == 0) return id;
  }
  return {};
}

AGAdmission AGServiceDelegate::checkRequirements(const platform::codesign::AuditToken& token,
                                                const AGAdmissionTexts& texts,
                                                platform::codesign::CodeSigning* codeSigning) {
  const std::string r1 = requirement1(AGCertificateNameSetting());
  const std::string r2 = requirement2();
  AGAdmission admission;
  admission.task = codeSigning ? codeSigning->createTask(token) : nullptr;
  if (!codeSigning && !token.isZero()) {
    // Without the validation service the task is still described; both checks then fail with -1.
    admission.task = std::make_shared<platform::codesign::SecTask>(token, procFs().path(token.pid()).value_or(""));
  }
  // Callers have to test the task before the status, since no requirement has been checked on this
  // path.
  if (!admission.task) {
    AG_LOG_PLAIN(texts.noTask);
    return admission;
  }
  AG_LOG("taskRef = %@", admission.task);
  auto check = [&](const std::string& requirement) {
    return codeSigning ? codeSigning->validate(admission.task, requirement) : platform::codesign::errSecCSUnimplemented;
  };
  // Either requirement is enough. The second is tried only when the first fails, and its result
  // replaces the first, so a failure followed by 0 returns 0 and the first code remains only in
  // the log.
  admission.status = check(r1);
  AG_LOG("SecTaskValidateForRequirement1 retCheck: %d", admission.status);
  if (admission.status != 0) {
    admission.status = check(r2);
    AG_LOG_PLAIN(texts.secondCheck, admission.status);
  }
  return admission;
}

bool AGServiceDelegate::shouldAcceptNewConnection(const platform::xpc::Listener* listener,
                                                  const std::shared_ptr<Connection>& newConnection) {
  // Holds back the lines of this attempt until its outcome is known, so that settleRefusal can
  // drop a refused attempt as a whole.
  platform::log::Hold held;
  AG_LOG("newConnection = %@", newConnection ? newConnection->description() : std::string("(null)"));
  platform::codesign::AuditToken token;
  if (newConnection) token = newConnection->auditToken();
  AGAdmission admission = checkRequirements(
      token, {"daemon receive new connection taskRef == NULL", "daemon SecTaskValidateForRequirement2 retCheck: %d"},
      codeSigning_.get());
  if (!admission.task) {
    settleRefusal(refusals_, held, token.euid());
    return false;
  }
  const SecTaskRef& taskRef = admission.task;
  int retCheck = admission.status;

  if (retCheck == 0) {
    AG_LOG("listener = %@, newConnection = %@", listener ? listener->description() : std::string("(null)"),
           newConnection->description());
    std::string procName = getProcessNameWithConnection(*newConnection);
    std::string identifier = signingIdentifierOf(taskRef);
    auto nodes = nodesForIdentifier(identifier);
    // Logged but not refused: the connection goes on with an empty node set.
    if (nodes.empty()) {
      AG_LOG("signing identifier %@ of %@ may speak as no node", identifier, procName);
    }
    // Shared by all connections and raised before use, so numbers start at 1 and 0 stays free to
    // mean "no connection".
    static std::atomic<uint64_t> nextConnectionId{0};
    AGPeerIdentity identity;
    identity.token = token;
    identity.groups = newConnection->peerGroups();
    identity.identifier = identifier;
    identity.connectionId = ++nextConnectionId;
    std::string routeName = routingNameFor(identifier, procName);
    // The monitor's role (node 4: the machine's detections, their restores, the filter's answers)
    // is the console user's monitor's: another user's is refused it, and a second one of the same
    // user takes it only once the first has gone.
    bool entered = false;
    if (identifier == kAGMonitorIdentifier) {
      const char* refusal = nullptr;
      // Asked before the table is touched, so a monitor of another user can never displace the
      // console user's.
      if (!service_->senderIsConsoleUser(identity)) {
        refusal = "it is not the console user's";
      } else if (!manager_.addConnectionUnlessHeld(newConnection, routeName)) {
        refusal = "the user's monitor connected before is still there";
      } else {
        // addConnectionUnlessHeld has already stored the connection; the flag keeps it from being
        // added a second time further down.
        entered = true;
      }
      if (refusal) {
        AG_LOG("the monitor of user %u (pid %d) is refused the monitor's role: %s", unsigned(identity.uid()),
               int(identity.pid()), refusal);
        // The monitor stays connected but loses both sides of the role: without nodes it cannot
        // speak as the monitor, and without a routing name it receives none of the messages sent
        // to that node.
        nodes.clear();
        routeName.clear();
      }
    }
    // Done for every admitted peer, even one without a routing name, because replies find their
    // way by this number. It also has to come before identity is moved into the exported object.
    manager_.registerPeerConnection(identity.connectionId, newConnection);
    newConnection->setExportedInterface(agXpcInterface());
    newConnection->setRemoteInterface(agXpcInterface());
    const std::string peer =
        procName + " (" + (identifier.empty() ? std::string("unknown identifier") : identifier) + ")";
    // Two layers: the service's object, which knows the peer's nodes and identity, inside the
    // guard that checks the process before each call. The pid comes from token, as identity is
    // given away in the same expression.
    newConnection->setExportedObject(
        exportWhileGuarded(service_->exportedObjectForPeer(std::move(nodes), peer, std::move(identity)), codeSigning_,
                           taskRef, newConnection, peer + " pid " + std::to_string(token.pid())));
    // Messages for a node go to the connection entered under that program's name: only a peer
    // signed as the program is entered under it, whatever its executable is called.
    if (routeName.empty()) {
      // A refused monitor has had its reason logged above, so only other programs are reported
      // here.
      if (identifier != kAGMonitorIdentifier)
        AG_LOG("%@ is not entered under a program's name: its signing identifier is %@", procName,
               identifier.empty() ? std::string("unknown") : identifier);
    } else {
      {
        // The lock covers just this entry and is released before the manager takes its own, so the
        // two are never held together.
        std::lock_guard lock(mu_);
        identifiers_[routeName] = identifier;
      }
      // Entered before it is resumed: once the client's first call is answered, messages for its
      // node already reach it.
      if (!entered) manager_.addConnection(newConnection, routeName);
    }
    // Nothing may be set up after this: from here on the peer's calls can arrive, and they need
    // the interfaces and the guarded object.
    newConnection->resume();
    return true;
  }

  AG_LOG_PLAIN("xpc SecTaskValidateForRequirement error:task %@ , token:%@", taskRef, token.words());
  pid_t pid = token.pid();
  // Path and name are looked up only for the log and may be missing, for instance when the process
  // has already exited; a null value is logged then.
  auto path = procFs().path(pid);
  auto name = procFs().name(pid);
  AG_LOG("%s pid is %d, name is %@, path is %@", kMethodName, int(pid), name ? platform::Value(*name) : platform::Value(),
         path ? platform::Value(*path) : platform::Value());
  settleRefusal(refusals_, held, token.euid());
  return false;
}

// Each user has a separate allowance, so one user's repeated attempts do not silence the refusals
// of another. When the limit says no, all held lines of the attempt are dropped and only counted:
// after one logged refusal and four dropped ones, the next logged one reports 4 more.
void AGServiceDelegate::settleRefusal(platform::log::RateLimit& limit, platform::log::Hold& held, uid_t uid) {
  auto decision = limit.decide(uid, platform::clock::now());
  if (!decision.write) {
    held.drop();
    return;
  }
  if (decision.leftOut)
    AG_LOG_PLAIN("xpc: %llu more connections of user %u were refused since the last one logged",
                 (unsigned long long)decision.leftOut, unsigned(uid));
  held.release();
}
