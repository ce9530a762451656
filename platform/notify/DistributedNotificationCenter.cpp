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

#include "platform/plist/Plist.h"
#include "platform/root/Root.h"

namespace platform::notify {

namespace {

constexpr int kSendWaitMs = 1000;  // how long a post waits for a receiver whose queue is full

struct Observer {
  ObserverToken token;
  std::string name;
  DistributedNotificationCenter::Handler handler;
  DistributedNotificationCenter::ObserverOptions options;
  std::atomic<bool> active{true};
};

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
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return socketError("not a folder: " + folder, ENOTDIR);
  }
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return socketError("cannot make " + part, errno);
  }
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
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A decoded datagram, or nothing when it is not a well-formed notification.
std::optional<DistributedNotification> parse(const uint8_t* bytes, size_t size) {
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
  int stopFd = -1;
  std::string sockPath;
  std::thread receiver;

  std::string folderNow() const { return fixedFolder.empty() ? root::runPath("distnote") : fixedFolder; }

  Status openLocked() {
    if (sock >= 0) return {};
    std::string folder = folderNow();
    if (auto s = ensureFolder(folder); !s) return s;
    std::string path = folder + "/" + std::to_string(getpid()) + "-" + randomSuffix() + ".sock";
    sockaddr_un addr;
    if (!fillAddress(addr, path)) return socketError("socket path too long: " + path, ENAMETOOLONG);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return socketError("socket", errno);
    int on = 1;
    int rcvbuf = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(s);
      return socketError("cannot bind " + path, err);
    }
    chmod(path.c_str(), 0666);  // posters of every user may write to us
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) {
      int err = errno;
      close(s);
      unlink(path.c_str());
      return socketError("eventfd", err);
    }
    sock = s;
    stopFd = ev;
    sockPath = path;
    receiver = std::thread([this, s, ev] { receive(s, ev); });
    return {};
  }

  // Takes the socket down when the last observer is gone. Call without the lock.
  void closeIfUnused() {
    std::thread t;
    int s, ev;
    std::string path;
    {
      std::lock_guard g(mutex);
      if (!observers.empty() || sock < 0) return;
      t = std::move(receiver);
      s = std::exchange(sock, -1);
      ev = std::exchange(stopFd, -1);
      path = std::move(sockPath);
    }
    uint64_t one = 1;
    ssize_t n = write(ev, &one, sizeof one);
    (void)n;
    if (t.joinable()) t.join();
    unlink(path.c_str());
    close(s);
    close(ev);
  }

  void receive(int s, int ev) {
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    for (;;) {
      pollfd fds[2] = {{s, POLLIN, 0}, {ev, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) continue;
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) > kMaxDatagram) continue;
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      if (!cred) continue;  // without the kernel's word on the sender it is not delivered
      auto note = parse(buf.data(), size_t(n));
      if (!note) continue;
      note->senderPid = cred->pid;
      note->senderUid = cred->uid;
      deliver(*note);
    }
  }

  void deliver(const DistributedNotification& note) {
    std::lock_guard g(mutex);
    for (auto& o : observers) {
      if (!o->name.empty() && o->name != note.name) continue;
      if (o->options.senderUid && *o->options.senderUid != note.senderUid) continue;
      o->options.queue.async([o, note] {
        if (o->active) o->handler(note);
      });
    }
  }
};

DistributedNotificationCenter::DistributedNotificationCenter(std::string folder)
    : state_(std::make_shared<State>()) {
  state_->fixedFolder = std::move(folder);
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  {
    std::lock_guard g(state_->mutex);
    for (auto& o : state_->observers) o->active = false;
    state_->observers.clear();
  }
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
  std::lock_guard g(state_->mutex);
  if (auto s = state_->openLocked(); !s) return s.error();
  o->token = ++state_->nextToken;
  state_->observers.push_back(o);
  return o->token;
}

void DistributedNotificationCenter::removeObserver(ObserverToken token) {
  {
    std::lock_guard g(state_->mutex);
    auto& list = state_->observers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->token == token) {
        (*it)->active = false;
        list.erase(it);
        break;
      }
    }
  }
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
    int err = errno;
    close(dirfd);
    return socketError("cannot read " + folder, err);
  }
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
    if (fstat(entry, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(entry);
      continue;
    }
    sockaddr_un addr;
    fillAddress(addr, "/proc/self/fd/" + std::to_string(entry));
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      close(entry);
      continue;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == ECONNREFUSED) unlinkat(dirfd, n.c_str(), 0);  // its process is gone
    } else {
      ssize_t sent = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EAGAIN) {
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, kSendWaitMs) > 0) sent = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      (void)sent;  // a receiver that cannot take it loses this one notification
    }
    close(s);
    close(entry);
  }
  closedir(dir);
  return {};
}

}  // namespace platform::notify
