/*
 * Carries notifications between processes as datagrams, using the folder of sockets itself as the
 * list of receivers. addObserver() has State bind and watch a socket; from then on the background
 * run loop calls receive(), which decodes with parse() and hands the result to deliver(), and that
 * queues one call per matching observer. post() takes only the folder name from State: it encodes
 * the message once and sends it to the socket entries it finds there. State::mutex guards the
 * observer list and the socket fields, while each observer's gate decides at call time whether its
 * handler may still run.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/CallGate.h"
#include "platform/fs/UnixSocket.h"
#include "platform/plist/Plist.h"
#include "platform/runloop/RunLoop.h"
#include "platform/root/Root.h"

namespace platform::notify {

namespace {

// Shared between the list and the calls already queued, so it outlives its own removal; by then
// its gate is shut and the handler stays uncalled.
struct Observer {
  ObserverToken token;
  std::string name;
  DistributedNotificationCenter::Handler handler;
  DistributedNotificationCenter::ObserverOptions options;
  dispatch::CallGate gate;
};

// Takes the error number as an argument, so a caller can save errno before cleanup that might
// overwrite it.
Error socketError(const std::string& what, int err) {
  Dictionary info{{Value(kLocalizedDescriptionKey), Value(what + ": " + std::strerror(err))},
                  {Value("errno"), Value(int64_t(err))}};
  return Error(std::string(kDistributedErrorDomain), kSocketError, std::move(info));
}

Error invalid(const std::string& what) {
  return Error::withDescription(std::string(kDistributedErrorDomain), kInvalidNotification, what);
}

// mkdir -p; the notification folder itself gets 01777 when we make it.
Status ensureFolder(const std::string& folder) {
  struct stat st;
  // A folder that already exists is taken as it is, mode included.
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return socketError("not a folder: " + folder, ENOTDIR);
  }
  // Starting at 1 skips the leading slash: "/run/x" makes "/run" at pos 4 and "/run/x" at pos 6,
  // the end. EEXIST covers parents already there as well as another process making the same folder
  // at this moment.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return socketError("cannot make " + part, errno);
  }
  // The umask trims the mode given to mkdir but not the one given to chmod, so the full 01777 has
  // to be set in a step of its own.
  if (chmod(folder.c_str(), 01777) != 0) return socketError("cannot open up " + folder, errno);
  return {};
}

std::string randomSuffix() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint32_t(reinterpret_cast<uintptr_t>(&r));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", r);
  return buf;
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which keeps a terminating zero from the
  // memset: with the 108 bytes of Linux, 107 is the longest that fits.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A decoded datagram, or nothing when it is not a well-formed notification.
std::optional<DistributedNotification> parse(const uint8_t* bytes, size_t size) {
  // The bytes come from another process, so size, nesting and number of values are all bounded
  // before decoding.
  plist::Limits limits;
  limits.maxBytes = DistributedNotificationCenter::kMaxDatagram;
  limits.maxDepth = 32;
  limits.maxValues = 16384;
  auto decoded = plist::decode(bytes, size, limits);
  if (!decoded.ok()) return std::nullopt;
  const Dictionary* dict = decoded->asDictionary();
  if (!dict) return std::nullopt;
  const std::string* name = (*dict)["name"].asString();
  if (!name || name->empty()) return std::nullopt;
  DistributedNotification n;
  n.name = *name;
  n.object = (*dict)["object"];
  const Value& info = (*dict)["userInfo"];
  // An absent userInfo leaves the dictionary empty, but one of another type drops the whole
  // notification. The sender fields stay at their defaults here; receive() fills them in.
  if (!info.isNull()) {
    if (!info.isDictionary()) return std::nullopt;
    n.userInfo = *info.asDictionary();
  }
  return n;
}

}  // namespace

struct DistributedNotificationCenter::State {
  std::string fixedFolder;

  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;
  ObserverToken nextToken = 0;

  // The receiving socket while anybody observes.
  int sock = -1;
  std::string sockPath;
  runloop::FdSource source;

  std::string folderNow() const { return fixedFolder.empty() ? root::runPath("distnote") : fixedFolder; }

  // The caller holds the mutex. A socket that is already open is kept, so a changed root reaches
  // the receiving side only after the last observer has gone and a new one is added.
  Status openLocked(const std::shared_ptr<State>& self) {
    if (sock >= 0) return {};
    std::string folder = folderNow();
    if (auto s = ensureFolder(folder); !s) return s;
    std::string path = folder + "/" + std::to_string(getpid()) + "-" + randomSuffix() + ".sock";
    fs::BindOptions options;
    options.type = SOCK_DGRAM;
    options.mode = 0666;  // posters of every user may write to us
    auto bound = fs::bindUnixSocket(path, options);
    if (!bound) return socketError("cannot bind " + path, int(bound.error().code));
    // From here the descriptor belongs to State, and closeIfUnused() is what closes it.
    int s = bound->release();
    int on = 1;
    int rcvbuf = 1 << 20;
    // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram; receive()
    // drops those that come without a pid.
    setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock = s;
    sockPath = path;
    // State owns the source and the source owns this callback, so a strong pointer would keep
    // State alive in a cycle. Capturing s spares receive() from reading sock without the lock.
    std::weak_ptr<State> weak = self;
    source = runloop::RunLoop::background().addFdSource(s, [weak, s] {
      if (auto state = weak.lock()) state->receive(s);
    });
    return {};
  }

  // Takes the socket down when the last observer is gone. Call without the lock.
  void closeIfUnused() {
    runloop::FdSource src;
    int s;
    std::string path;
    {
      std::lock_guard g(mutex);
      if (!observers.empty() || sock < 0) return;
      // Emptying the fields under the lock makes the caller that gets here the only one to close
      // this socket; a second finds sock at -1 and returns.
      src = std::exchange(source, {});
      s = std::exchange(sock, -1);
      path = std::move(sockPath);
    }
    // The loop has to stop watching before close(), since the descriptor number can be reused for
    // something unrelated right after.
    src.remove();
    unlink(path.c_str());
    close(s);
  }

  // A few datagrams per wake-up of the background loop.
  void receive(int s) {
    // The spare byte exposes oversize input: a datagram of 65537 bytes fills the buffer and fails
    // the size test below, while 65536 still passes.
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    for (int i = 0; i < 64; ++i) {
      pid_t pid = -1;
      // Zero is also root's uid, so this value means nothing until the pid check below has passed.
      uid_t uid = 0;
      bool truncated = false;
      ssize_t n = fs::receiveWithSender(s, buf.data(), buf.size(), pid, &uid, &truncated);
      if (n < 0) return;  // EAGAIN: nothing more now
      if (truncated || size_t(n) > kMaxDatagram) continue;
      if (pid < 0) continue;  // without the kernel's word on the sender it is not delivered
      auto note = parse(buf.data(), size_t(n));
      if (!note) continue;
      note->senderPid = pid;
      note->senderUid = uid;
      deliver(*note);
    }
  }

  void deliver(const DistributedNotification& note) {
    std::lock_guard g(mutex);
    for (auto& o : observers) {
      if (!o->name.empty() && o->name != note.name) continue;
      if (o->options.senderUid && *o->options.senderUid != note.senderUid) continue;
      // The closure holds its own copy of the note and a share of the observer, so both last until
      // the queue gets to them, even if the observer is removed first.
      o->options.queue.async([o, note] {
        dispatch::CallGate::Pass pass(o->gate);  // removed meanwhile: shut
        if (pass) o->handler(note);
      });
    }
  }
};

DistributedNotificationCenter::DistributedNotificationCenter(std::string folder)
    : state_(std::make_shared<State>()) {
  state_->fixedFolder = std::move(folder);
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  std::vector<std::shared_ptr<Observer>> gone;
  {
    std::lock_guard g(state_->mutex);
    // The gates are closed after the lock is released, because close() waits for a running handler
    // and that handler may itself need this mutex.
    gone.swap(state_->observers);
  }
  for (auto& o : gone) o->gate.close();
  state_->closeIfUnused();
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static auto* center = new DistributedNotificationCenter;  // lives until the process ends
  return *center;
}

Result<ObserverToken> DistributedNotificationCenter::addObserver(std::string name, Handler handler,
                                                                 ObserverOptions options) {
  auto o = std::make_shared<Observer>();
  o->name = std::move(name);
  o->handler = std::move(handler);
  o->options = std::move(options);
  // One lock covers both opening and adding; otherwise closeIfUnused() on another thread could
  // find the list still empty and take the new socket down.
  std::lock_guard g(state_->mutex);
  if (auto s = state_->openLocked(state_); !s) return s.error();
  o->token = ++state_->nextToken;
  state_->observers.push_back(o);
  return o->token;
}

// An unknown token removes nothing, and the socket stays as long as other observers are listed.
// The gate is closed outside the lock for the same reason as in the destructor.
void DistributedNotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> removed;
  {
    std::lock_guard g(state_->mutex);
    auto& list = state_->observers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->token == token) {
        removed = *it;
        list.erase(it);
        break;
      }
    }
  }
  if (removed) removed->gate.close();
  state_->closeIfUnused();
}

std::string DistributedNotificationCenter::folder() const { return state_->folderNow(); }

Status DistributedNotificationCenter::post(const std::string& name, const Value& object,
                                           const Dictionary& userInfo) {
  if (name.empty()) return invalid("a distributed notification needs a name");
  Dictionary message;
  message.set("name", name);
  if (!object.isNull()) message.set("object", object);
  if (!userInfo.empty()) message.set("userInfo", userInfo);
  message.set("senderPid", int64_t(getpid()));
  message.set("senderUid", int64_t(getuid()));  // what the kernel reports too
  auto encoded = plist::encodeBinary(Value(std::move(message)));
  if (!encoded.ok()) return invalid("notification \"" + name + "\" has no property-list form: " +
                                    encoded.error().localizedDescription());
  const Data& bytes = *encoded;
  if (bytes.size() > kMaxDatagram)
    return Error::withDescription(std::string(kDistributedErrorDomain), kTooLarge,
                                  "notification \"" + name + "\" is too large");

  std::string folder = state_->folderNow();
  int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ENOENT) return {};  // nobody has ever observed
    return socketError("cannot read " + folder, errno);
  }
  DIR* dir = fdopendir(dirfd);
  if (!dir) {
    // Saved first, as close() may change errno.
    int err = errno;
    close(dirfd);
    return socketError("cannot read " + folder, err);
  }
  // Names are collected before any sending because the loop below may unlink entries, and changing
  // a folder while reading it can disturb readdir.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) names.push_back(std::move(n));
  }
  for (const auto& n : names) {
    // Reach the socket through a descriptor of the entry itself, opened without following links,
    // so an entry swapped for a link after the check cannot redirect the datagram.
    int entry = openat(dirfd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) continue;
    struct stat st;
    // With O_PATH and O_NOFOLLOW a symbolic link opens as the link itself instead of failing, so
    // this type check is what turns it away.
    if (fstat(entry, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(entry);
      continue;
    }
    sockaddr_un addr;
    // Going through /proc also keeps the address short, for example "/proc/self/fd/12", however
    // long the folder's path is.
    fillAddress(addr, "/proc/self/fd/" + std::to_string(entry));
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      close(entry);
      continue;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ECONNREFUSED) unlinkat(dirfd, n.c_str(), 0);  // its process is gone
    } else {
      // Never waits: a receiver that cannot take it now loses this one notification.
      (void)send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(s);
    close(entry);
  }
  // Closes dirfd too, which fdopendir() took over; the openat and unlinkat calls above need it
  // open until here.
  closedir(dir);
  return {};
}

}  // namespace platform::notify
