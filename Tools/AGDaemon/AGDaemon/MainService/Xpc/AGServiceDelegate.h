// The daemon listener's delegate: admits a client only when the code signature behind its
// connection satisfies one of two requirements, and enters admitted connections into the
// connection table: a peer signed as the application, the monitor or the updater under that
// program's routing name ("Aegiron", "AGMonitor", "AGUpdate"), any other peer under its process
// name unless that is one of the three.
//
//   R1  anchor trusted and certificate leaf [subject.CN] = "<certificate name setting>"
//   R2  anchor apple generic and certificate leaf [subject.OU] = "Q7XW2LM4PZ" and
//       (identifier "com.veltrano.Aegiron" or identifier "com.veltrano.Aegiron.daemon" or
//        identifier "com.veltrano.Aegiron.helper")
//
// R2 names the maker's team as well: without it any developer certified under the vendor's
// anchor could sign a program with one of the three identifiers and pass.
//
// Sender binding: at admission the connection's verified signing identifier is recorded, and the
// connection's exported object accepts only envelopes whose node that identifier may speak as
// (nodesForIdentifier); others are dropped with a log line. A client can therefore not speak as the
// monitor or the application unless it is signed as that program.
//
// Believed while guarded: before each call of an admitted peer the validation service is asked
// again whether its process still runs the file admission checked and still cannot be taken over
// by its user (CodeSigning::recheck: not dumpable, not traced, no seccomp filter). When that no
// longer holds the call is not made and the connection is invalidated: another process of the
// user could be speaking through it.
//
// The certificate name: the string under kAGCertificateNameKey in the daemon's defaults
// (<R>/Library/Preferences/com.veltrano.Aegiron.daemon.plist), else kAGDefaultCertificateName.
//
// Log lines of an admission are held until its outcome is known: an admitted connection's are
// written, and a refused one's only for the first refusal of its user in kRefusalLogInterval,
// the next written one saying how many were left out meanwhile, so that no user grows the log by
// connecting again and again.
//
// Thread-safety: the listener admits the peers of different users side by side, so
// shouldAcceptNewConnection may run on several threads at once (one per user); everything it
// shares is guarded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/codesign/SecTask.h"
#include "platform/log/Log.h"
#include "platform/xpc/Listener.h"

class AGDaemonXpcManager;
class AGXpcService;

inline constexpr const char* kAGDaemonBundleId = "com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGCertificateNameKey = "AGDeveloperCertificateName";
inline constexpr const char* kAGDefaultCertificateName = "Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)";
inline constexpr const char* kAGTeamIdentifier = "Q7XW2LM4PZ";

// Signing identifiers of the product's programs.
inline constexpr const char* kAGAppIdentifier = "com.veltrano.Aegiron";
inline constexpr const char* kAGDaemonIdentifier = "com.veltrano.Aegiron.daemon";
inline constexpr const char* kAGHelperIdentifier = "com.veltrano.Aegiron.helper";
inline constexpr const char* kAGMonitorIdentifier = "com.veltrano.Aegiron.monitor";
inline constexpr const char* kAGUpdaterIdentifier = "com.veltrano.Aegiron.update";

// The configured certificate name (read at every call, so a changed setting applies to the next
// admission).
std::string AGCertificateNameSetting();

// The admission's two checks, which the helper tool shares and logs with texts of its own.
struct AGAdmissionTexts {
  const char* noTask;       // logged plain when no task can be made for the peer
  const char* secondCheck;  // logged plain with the second check's status ("%d")
};
struct AGAdmission {
  platform::codesign::SecTaskRef task;  // null: refused before any check
  int status = -1;                       // 0: the peer satisfies R1 or R2
};

class AGServiceDelegate {
 public:
  static constexpr const char* kInstalledName = "AGServiceDelegate";
  // The instance the composition root installed (installShared; std::logic_error when none is).
  static AGServiceDelegate& sharedManager();
  static void installShared(std::shared_ptr<AGServiceDelegate> instance);

  // codeSigning null: the validation service is unavailable and both checks fail with -1.
  AGServiceDelegate(AGDaemonXpcManager& manager, std::shared_ptr<AGXpcService> service,
                    std::shared_ptr<platform::codesign::CodeSigning> codeSigning);

  // The admission check; on true the connection is configured, resumed and entered into the table.
  bool shouldAcceptNewConnection(const platform::xpc::Listener* listener,
                                 const std::shared_ptr<platform::xpc::Connection>& newConnection);

  // The peer's process name (the last component of its executable), empty for an unknown pid.
  std::string getProcessNameWithConnection(const platform::xpc::Connection& connection) const;

  static std::string requirement1(const std::string& certificateName);
  static std::string requirement2();

  // Makes the task of token and validates it against R1 (logging "taskRef = %@" and
  // "SecTaskValidateForRequirement1 retCheck: %d") and, when that fails, against R2. Without a
  // validation service (codeSigning null) both checks fail with -1.
  static AGAdmission checkRequirements(const platform::codesign::AuditToken& token, const AGAdmissionTexts& texts,
                                       platform::codesign::CodeSigning* codeSigning);

  // The name a connection is entered under in the table: "Aegiron", "AGMonitor" or "AGUpdate" for
  // a peer signed as that program, its process name for any other peer unless the name is one of
  // those three (then empty: not entered).
  static std::string routingNameFor(const std::string& identifier, const std::string& procName);

  // The object an admitted peer's connection exports: exported, behind the question asked before
  // each call (codeSigning->recheck(task)); when the answer is no longer 0 the call is not made and
  // connection is invalidated, with a log line naming peer. Shared with the helper tool.
  static std::shared_ptr<platform::xpc::ExportedObject> exportWhileGuarded(
      std::shared_ptr<platform::xpc::ExportedObject> exported,
      std::shared_ptr<platform::codesign::CodeSigning> codeSigning, platform::codesign::SecTaskRef task,
      const std::shared_ptr<platform::xpc::Connection>& connection, std::string peer);

  // The nodes a program signed with identifier may write as its own.
  static std::set<uint64_t> nodesForIdentifier(const std::string& identifier);

  // The verified signing identifier recorded at admission for the newest connection entered
  // under this name in the table (empty when none).
  std::string identifierForProcName(const std::string& procName) const;

 static constexpr std::chrono::seconds kRefusalLogInterval{60};
  // Writes the held lines of a refusal of uid's connection when limit lets them through (then
  // with how many it left out before), and forgets them otherwise.
  static void settleRefusal(platform::log::RateLimit& limit, platform::log::Hold& held, uid_t uid);

 private:
  std::string signingIdentifierOf(const platform::codesign::SecTaskRef& task) const;
  platform::log::RateLimit refusals_{kRefusalLogInterval};
  AGDaemonXpcManager& manager_;
  std::shared_ptr<AGXpcService> service_;
  std::shared_ptr<platform::codesign::CodeSigning> codeSigning_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> identifiers_;
};
