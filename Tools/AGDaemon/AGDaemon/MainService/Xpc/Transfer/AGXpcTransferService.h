// The relay service and the privileged system actions: the daemon's handler of the messages that
// are not scans, quarantine or scan history, and of getLaunchSystemStatusWithLabel:.
//
// Relays: 500 and 503 (any sender) go to node 2 as new messages with the empty payload, logged
// "transfer service main app fast scan" / "... full scan"; 502 goes to node 5 with its payload;
// 700-704 go from node 2 to node 4 and from node 4 to node 2 with id and payload unchanged, and
// are dropped from any other node. They come only from the console user's application and monitor
// (or root's); the monitor's answer goes back on the connection of the application that last asked
// with that id (to node 2 when none has asked yet), so another user's application never hears it.
// A 700 passed on to the monitor also names who asked (AGRelayedSender.h): the sender's user and
// whether it is root or an administrator, by the rule of the system actions below.
//
// System actions, each confined to the product (see AGProductPlaces.h); what is refused is logged
// with the reason and changes nothing:
//   501  loads the helper's job, then, unless the application runs, logs "exit daemon" and unloads
//        the daemon's own job (for every user: root or an administrator only).
//   601  moves "<home>/.trash/Aegiron.app" (home: the stored home folder) back to
//        "/Applications/Aegiron.app". Only that path is taken, only when it is a real folder whose
//        whole tree is root's (or the daemon's) and closed to others, and that passes the check of
//        an application bundle (verifyAppBundle: no link in it, the application's, signed by the maker). The
//        bundle is first moved into a hidden folder of "/Applications", checked there (where no
//        other user can change it) and then renamed into place; a refused bundle goes back.
//   602  reports 1002, uninstalls the product, logs "exit daemon." and ends the daemon with status 0.
//   603  collects the logs (AGLogCollector.h) into a home folder of the sender's own (root's and an
//        administrator's: any); root's and other users' logs the home's owner could not read are
//        taken only for root or an administrator collecting into their own home.
//   604  gives mode 0644 to the character devices "<R>/dev/bpf*" directly (no shell); logs
//        "chmod result = %d" with 0 when every one was changed, else 1 (root or an administrator).
//   610  {"path", "label"}: the label must be the product's and the path one of its job plists
//        carrying that label, byte for byte the plist "<label>.plist" of the bundle's
//        Contents/Resources, which the maker signed as part of the application
//        ("com.veltrano.Aegiron"); then launchctl "enable" "system/<label>"
//        and, when that succeeded, "load" <path>; logs "ret = %d".
//   611  the same checks but the signature; "disable" and "unload".
//   612  logs "path = %@"; the path must be one of the product's job plists; launchctl "unload".
//   613  removes an item of the product's places (home places of the stored home included).
//   614  unloads a kernel extension whose identifier is the maker's ("com.veltrano.*").
//   615  uninstalls a kernel extension at a path inside the product's places under the root, in
//        "/Library/Extensions" with the maker's identifier, or loaded with the maker's identifier.
//   616  {"pid", "path"}: kills (SIGKILL) the process when its name or executable path contains the
//        keyword (a non-empty string without "/") and its executable lies in the product's bundle or
//        the maker's suite folder; never the daemon itself or a pid below 1 (then "ret = %d" -1).
//        An ordinary sender's request reaches only processes whose real and effective user are
//        the sender's; root's and an administrator's reach any of the product's processes.
//        The signal goes only while the pid is still the process looked up (its start time), so
//        a pid reused meanwhile is never hit.
//   620  logs "home path: %@" and stores the home folder, when it is a real folder (not a link) that
//        belongs to the sender (any folder for a root sender). Only the console user's or root's
//        reaches the service.
// Who may ask is the message table's rule (AGMessageIds.h), which AGXpcService enforces before the
// service sees a message: 501, 601, 602, 604, 610-612, 614 and 615 come only from root or a member
// of the install's administrators' group (AGAdministratorsGroup(), by the groups the kernel
// recorded for the connection), 620 only from the console user or root. 603, 613 and 616 act on the
// sender's own scope: 613 on a place under R only for root or an administrator, on a home place
// also for the owner of that home; 616 as above. A request outside the sender's scope changes
// nothing and is logged as refused, with the sender's user.
//
// Each action takes its payload as the kind of its row: the door delivers no payload of another
// kind (it refuses it with its own line). Nothing is answered to the sender.
//
// Launch status: the output of "launchctl list"; YES when one of its job lines (the heading
// excluded) contains the label, NO otherwise, for an empty label, or without output.
//
// Thread-safety: handlers run on the delivering connections' queues, concurrently; the service
// keeps no state of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/Common/AGDaemonCollaborators.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchd.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/AGKernelModules.h"
#include "frameworks/AGCommon/AGMessageSender.h"
#include "frameworks/AGCommon/AGXpcMessageHandleDelegate.h"
#include "platform/proc/Processes.h"
#include "platform/value/Value.h"

class AGXpcService;

inline constexpr const char* kAGLogCollectionFolderFormat = "Library/Caches/%@/%@";

// Every field is required: the service's constructor throws std::invalid_argument naming a missing one.
struct AGTransferEnvironment {
  AGMessageSender* sender = nullptr;
  std::string root;  // R
  uid_t daemonUid = 0;
  // launchctl requests and the job list.
  std::shared_ptr<AGLaunchd> launchd;
  std::function<void()> uninstallApp;
  // Unloading and removing kernel extensions.
  std::shared_ptr<AGKernelModules> kernelModules;
  std::function<bool()> isAppRunning;
  std::function<std::optional<std::string>()> userHomeDir;
  std::function<void(const std::string&)> setUserHomeDir;
  std::function<void(int64_t)> reportButtonClick;
  std::function<void(int)> exitProcess;
  // Whether the file at a real path carries the maker's signature with that identifier.
  std::function<bool(const std::string& path, const std::string& identifier)> isMakerSigned;
  // Whether the bundle at a real path is the application's, signed by the maker.
  std::function<platform::Status(const std::string& bundlePath)> verifyAppBundle;
  std::function<std::string()> swVers;
  std::function<std::string()> hardwareProfileXml;
  std::shared_ptr<platform::proc::Processes> processes;
};

class AGXpcTransferService : public AGXpcMessageHandleDelegate {
 public:
  static constexpr const char* kInstalledName = "AGXpcTransferService";
  // The instance the composition root installed (std::logic_error when none is).
  static AGXpcTransferService& sharedInstance();
  static void installShared(std::shared_ptr<AGXpcTransferService> instance);
  // The daemon's environment: the root's sender, launchd, kernel modules, processes and user-home
  // state, the root's uninstall, the install service's bundle check, the sender of the message in hand.
  static AGTransferEnvironment daemonEnvironment(const AGDaemonCollaborators& collaborators);

  explicit AGXpcTransferService(AGTransferEnvironment environment);

  // Registers with service (which must outlive the registration).
  void start(AGXpcService& service);

  AGMessageOwner messageOwner() const override { return AGMessageOwner::Relay; }
  void didReceiveMessageId(uint64_t messageId, const platform::Value& messageData, uint64_t from,
                           const AGPeerIdentity& sender) override;
  std::optional<bool> getLaunchSystemStatusWithLabel(const std::string& label) override;

  // The actions, for the dispatch and for tests.
  void restoreApp(const std::string& trashPath);
  void collectLogs(const std::string& home, const AGPeerIdentity& sender);
  void makeCaptureDevicesReadable();
  void enableLaunchJob(const platform::Dictionary& info);
  void disableLaunchJob(const platform::Dictionary& info);
  void unloadLaunchJob(const std::string& path);
  void deletePath(const std::string& path, const AGPeerIdentity& sender);
  void unloadKext(const std::string& bundleId);
  void uninstallKext(const std::string& path);
  void killProcess(const platform::Dictionary& info, const AGPeerIdentity& sender);
  void setHomePath(const std::string& home, const AGPeerIdentity& sender);
  void unloadDaemon();
  void uninstall();

 private:
  void relay(uint64_t messageId, const platform::Value& messageData, uint64_t from, const AGPeerIdentity& sender);
  // Logs that the request is outside the sender's scope.
  void logRefusal(uint64_t messageId, const AGPeerIdentity& sender, const char* why) const;
  AGTransferEnvironment env_;
  // The connection of the application that last sent each of 700-704.
  std::mutex relayMu_;
  std::map<uint64_t, uint64_t> askedBy_;
};
