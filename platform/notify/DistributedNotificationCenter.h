// Distributed notifications: notifications between processes of the machine, without a broker.
//
// Every process that observes binds one Unix datagram socket "<pid>-<random>.sock" in the
// notification folder, by default "<R>/var/run/distnote" (platform::root). post() sends one
// datagram, a binary property list {"name", "object", "userInfo", "senderPid", "senderUid"}
// ("object" and "userInfo" only when set), to every socket in the folder, the poster's own
// included, and returns once each was sent; sockets without a listener (left by a process that
// died) are removed. The folder is created when missing, sticky and writable for all (01777), like
// a temporary folder, so processes of every user can take part.
//
// Trust: anybody on the machine can post. The sender's pid and uid that observers see are the
// kernel's (the socket's credentials), never the datagram's own claim; an observer that acts on a
// notification only from a given user (root, say) passes that uid as senderUid and the others are
// dropped before it is called. Datagrams that are not a well-formed notification are dropped. The
// poster sends only to sockets (no symbolic links or other files), so a planted link cannot send
// its datagrams elsewhere.
//
// Delivery: observers run on the queue they chose (the main queue by default), in the order the
// datagrams arrived; a notification larger than kMaxDatagram is refused by post(). post() never
// waits for a receiver: a process whose queue of datagrams is full (too slow, or a socket that
// somebody bound and never reads) loses that notification. Datagrams are taken by the background
// run loop (runloop::RunLoop::background()).
//
// Lifetime: the socket is bound with the first observer and closed (and removed) with the last.
// The folder is read from the root at that moment and at every post, so a test that switches
// roots gets a clean folder of its own.
//
// Thread-safety: every member may be called from any thread. After removeObserver() returns the
// observer is not running (unless it is the caller) and is never called again, even for
// notifications that had already arrived.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/value/Value.h"

namespace platform::notify {

struct DistributedNotification {
  std::string name;
  Value object;
  Dictionary userInfo;
  pid_t senderPid = 0;
  uid_t senderUid = 0;
};

inline constexpr std::string_view kDistributedErrorDomain = "platform.notify";
enum DistributedErrorCode : int64_t {
  kInvalidNotification = 1,  // empty name, or object / userInfo without a property-list form
  kTooLarge = 2,             // over kMaxDatagram
  kSocketError = 3,          // the folder or the socket could not be made (userInfo "errno")
};

class DistributedNotificationCenter {
 public:
  using Handler = std::function<void(const DistributedNotification&)>;
  static constexpr size_t kMaxDatagram = 64 * 1024;

  struct ObserverOptions {
    dispatch::Queue queue = dispatch::Queue::main();
    std::optional<uid_t> senderUid;  // deliver only notifications posted by this user
  };

  // folder: where the sockets live; empty means "<R>/var/run/distnote", read when needed.
  explicit DistributedNotificationCenter(std::string folder = {});
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  // The process-wide centre on the default folder.
  static DistributedNotificationCenter& defaultCenter();

  // An empty name observes every notification. Fails when the socket cannot be bound.
  Result<ObserverToken> addObserver(std::string name, Handler handler, ObserverOptions options);
  Result<ObserverToken> addObserver(std::string name, Handler handler) {
    return addObserver(std::move(name), std::move(handler), ObserverOptions{});
  }
  void removeObserver(ObserverToken token);

  // Delivers at once to every observing process; success also when nobody observes.
  Status post(const std::string& name, const Value& object = {}, const Dictionary& userInfo = {});

  // The folder in use now.
  std::string folder() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::notify
