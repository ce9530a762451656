#include "platform/fsevents/InotifyHub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include "platform/fs/FileSystem.h"
#include "platform/fsevents/EventBatcher.h"
#include "platform/fsevents/SelfChanges.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/dispatch/ThreadHook.h"

namespace platform::fsevents {

// What a file was when its folder was last walked, in 12 bytes: a hash of its name and a digest of
// its stamp (device, inode, size, change and modification time); a file whose stamp differs in
// any of it has changed. A folder keeps its files' marks sorted by the name's hash. Two names of a
// folder may share a hash: a file counts as unchanged when one mark of its name's hash holds its
// digest, so a shared hash costs at most a file reported as changed that was not. Taking a changed
// file for an unchanged one would need its new digest to equal one of those 64 bits exactly.
struct FileMark {
  uint32_t name;
  uint32_t stampLow, stampHigh;
  bool operator<(const FileMark& o) const { return name < o.name; }
};
static_assert(sizeof(FileMark) == 12);

// A folder of a stream's tree. The root's name is the root's whole path.
struct InotifyHub::Node {
  Node* parent = nullptr;
  std::string name;
  int wd = -1;
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::vector<FileMark> files;  // regular files, as the last walk saw them, by name hash
};

struct InotifyStreamState {
  InotifyStreamState(StreamOptions o, Callback cb)
      : options(std::move(o)),
        callback(std::move(cb)),
        batcher(options.latency, (options.flags & kCreateFlagNoDefer) != 0) {}

  StreamOptions options;
  Callback callback;
  runloop::RunLoop* loop = nullptr;
  std::atomic<bool> stopped{false};
  std::atomic<EventId> latest{0};

  // The hub's, under its lock.
  bool attached = false;
  EventBatcher batcher;
  std::unique_ptr<InotifyHub::Node> root;
  std::unordered_map<int, InotifyHub::Node*> nodesByWd;
  std::unordered_map<uint32_t, std::unique_ptr<InotifyHub::Node>> movedAway;  // by cookie, this drain
  runloop::Timer timer;
  clock::TimePoint timerDue{};
  // While the root is gone: the watch of the nearest folder above it that exists (its parent, or
  // further up when that went too), and that folder's path.
  int parentWd = -1;
  std::string awaitedPath;
};

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;

// 64-bit FNV-1a over bytes, folded into h.
uint64_t fnv1a(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

uint32_t nameHash(const char* name) {
  const uint64_t h = fnv1a(kFnvBasis, name, std::strlen(name));
  return uint32_t(h ^ (h >> 32));
}

FileMark markOf(const char* name, const struct stat& st) {
  const int64_t fields[] = {int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size),
                            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  uint64_t h = fnv1a(kFnvBasis, fields, sizeof fields);
  // A final mix, so that every bit of the fields reaches both halves.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return {nameHash(name), uint32_t(h), uint32_t(h >> 32)};
}

// Whether marks (sorted) hold mark: the same name hash and the same digest.
bool holds(const std::vector<FileMark>& marks, const FileMark& mark) {
  auto [from, to] = std::equal_range(marks.begin(), marks.end(), mark);
  for (auto it = from; it != to; ++it)
    if (it->stampLow == mark.stampLow && it->stampHigh == mark.stampHigh) return true;
  return false;
}

std::string parentPathOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

// The path one component below above on the way to path (above is a folder above path).
std::string nextPathBelow(const std::string& above, const std::string& path) {
  const size_t from = above == "/" ? 1 : above.size() + 1;
  const size_t slash = path.find('/', from);
  return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<InotifyHub> InotifyHub::shared() {
  static auto* hub = new std::shared_ptr<InotifyHub>(std::make_shared<InotifyHub>());
  return *hub;
}

InotifyHub::InotifyHub() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    AG_LOG_PLAIN("file events: inotify is not available: %s", std::strerror(errno));
    return;
  }
  std::promise<runloop::RunLoop*> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    dispatch::runThreadStartHook();
    runloop::RunLoop& loop = runloop::RunLoop::current();
    loop.addFdSource(fd_, [this] { onReadable(); });
    ready.set_value(&loop);
    loop.run();
  });
  loop_ = started.get();
}

InotifyHub::~InotifyHub() {
  if (loop_) loop_->stop();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

size_t InotifyHub::watchCount() const {
  std::lock_guard lock(mutex_);
  return streamsByWd_.size();
}

std::string InotifyHub::pathOf(const Node* node) const {
  std::vector<const Node*> chain;
  for (const Node* n = node; n; n = n->parent) chain.push_back(n);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) path += '/';
    path += (*it)->name;
  }
  return path;
}

int InotifyHub::watchLocked(InotifyStreamState& s, Node* node, const std::string& path, std::string* error) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC || err == ENOMEM) {
      std::string text = platform::log::format(
          "the system's limit of watched folders is reached (fs.inotify.max_user_watches): %s is not watched",
          path);
      if (error) *error = text;
      AG_LOG_PLAIN("file events: %s", text);
    }
    errno = err;
    return -1;
  }
  auto known = s.nodesByWd.find(wd);
  if (known != s.nodesByWd.end()) {
    // The same folder again (a bind mount, or the node of a folder that was replaced meanwhile).
    if (known->second != node && known->second->wd == wd) return -2;
  }
  if (node->wd >= 0 && node->wd != wd) forgetWatchLocked(s, node, false);  // the folder was replaced
  node->wd = wd;
  s.nodesByWd[wd] = node;
  auto& users = streamsByWd_[wd];
  if (std::find(users.begin(), users.end(), &s) == users.end()) users.push_back(&s);
  return wd;
}

// Forgets the watch of one node for stream s. With removeWatches the kernel's watch goes too when
// no other stream uses it.
void InotifyHub::forgetWatchLocked(InotifyStreamState& s, Node* n, bool removeWatches) {
  if (n->wd < 0) return;
  auto it = s.nodesByWd.find(n->wd);
  if (it != s.nodesByWd.end() && it->second == n) {
    s.nodesByWd.erase(it);
    auto users = streamsByWd_.find(n->wd);
    if (users != streamsByWd_.end()) {
      std::erase(users->second, &s);
      if (users->second.empty()) {
        streamsByWd_.erase(users);
        if (removeWatches) ::inotify_rm_watch(fd_, n->wd);
      }
    }
  }
  n->wd = -1;
}

// The same for node and everything below it (the nodes stay).
void InotifyHub::unregisterLocked(InotifyStreamState& s, Node* node, bool removeWatches) {
  std::vector<Node*> stack{node};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& [name, child] : n->children) stack.push_back(child.get());
    forgetWatchLocked(s, n, removeWatches);
  }
}

// Walks the tree below start: watches every folder not watched yet and reports per mode. The
// folders' nodes are made as they are found. False only when the system's limit of watches was met.
bool InotifyHub::visitLocked(InotifyStreamState& s, Node* start, Walk mode, std::string* error) {
  auto now = clock::now();
  bool complete = true;
  std::vector<std::pair<Node*, std::string>> stack{{start, pathOf(start)}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    int wd = watchLocked(s, node, path, error);
    if (wd < 0) {
      if (wd == -1 && (errno == ENOSPC || errno == ENOMEM)) complete = false;
      if (node != start && node->parent) node->parent->children.erase(node->name);  // not a folder of ours
      continue;
    }
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      continue;
    }
    std::vector<FileMark> files;
    while (dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool haveStat = false;
      // Folders are told by their type; everything else is looked at, to know it again later.
      if (type != DT_DIR) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string childPath = path + "/" + name;
      if (type == DT_DIR) {
        auto& child = node->children[name];
        if (!child) {
          child = std::make_unique<Node>();
          child->parent = node;
          child->name = name;
        }
        if (mode == Walk::ReportEntries) s.batcher.add(childPath, kEventFlagItemCreated | kEventFlagItemIsDir, 0, now);
        stack.emplace_back(child.get(), std::move(childPath));
        continue;
      }
      if (haveStat && S_ISREG(st.st_mode)) {
        const FileMark mark = markOf(name, st);
        if (mode == Walk::ReportChanged && !holds(node->files, mark))
          s.batcher.add(childPath, kEventFlagItemModified, 0, now);
        files.push_back(mark);
      }
      if (mode == Walk::ReportEntries) s.batcher.add(childPath, kEventFlagItemCreated, 0, now);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    files.shrink_to_fit();
    node->files = std::move(files);
  }
  return complete;
}

bool InotifyHub::attach(const std::shared_ptr<InotifyStreamState>& stream) {
  InotifyStreamState& s = *stream;
  struct stat st {};
  if (::lstat(s.options.path.c_str(), &st) != 0) {
    AG_LOG_PLAIN("file events: cannot watch %s: %s", s.options.path, std::string(std::strerror(errno)));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    AG_LOG_PLAIN("file events: cannot watch %s: not a folder", s.options.path);
    return false;
  }
  std::lock_guard lock(mutex_);
  s.root = std::make_unique<Node>();
  s.root->name = s.options.path;
  std::string error;
  bool whole = visitLocked(s, s.root.get(), Walk::WatchOnly, &error);
  if (!whole || s.root->wd < 0) {
    AG_LOG_PLAIN("file events: cannot watch %s: %s", s.options.path,
                 error.empty() ? std::string("the folder cannot be watched") : error);
    unregisterLocked(s, s.root.get(), true);
    s.root.reset();
    return false;
  }
  s.attached = true;
  streams_.push_back(stream);
  return true;
}

void InotifyHub::detach(InotifyStreamState& s) {
  s.stopped = true;
  std::lock_guard lock(mutex_);
  if (!s.attached) return;
  s.attached = false;
  if (s.root) unregisterLocked(s, s.root.get(), true);
  stopAwaitingLocked(s);
  for (auto& [cookie, node] : s.movedAway) unregisterLocked(s, node.get(), true);
  s.movedAway.clear();
  s.timer.invalidate();
  std::erase_if(streams_, [&](const auto& p) { return p.get() == &s; });
}

void InotifyHub::onReadable() {
  alignas(inotify_event) char buffer[64 * 1024];
  std::lock_guard lock(mutex_);
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: drained
    }
    if (n == 0) break;
    handleRecordsLocked(buffer, size_t(n));
  }
  finishLocked();
}

void InotifyHub::handleRaw(const char* data, size_t size) {
  std::lock_guard lock(mutex_);
  handleRecordsLocked(data, size);
  finishLocked();
}

void InotifyHub::handleRecordsLocked(const char* data, size_t size) {
  auto now = clock::now();
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event ev;
    std::memcpy(&ev, data + offset, sizeof ev);
    size_t recordSize = sizeof(inotify_event) + ev.len;
    if (offset + recordSize > size) break;
    const char* nameBytes = data + offset + sizeof(inotify_event);
    std::string name(nameBytes, ::strnlen(nameBytes, ev.len));
    offset += recordSize;

    if (ev.mask & IN_Q_OVERFLOW) {
      overflowed_ = true;
      continue;
    }
    if (auto waiting = parentWatchers_.find(ev.wd); waiting != parentWatchers_.end()) {
      std::vector<InotifyStreamState*> streams = waiting->second;
      for (InotifyStreamState* sp : streams) {
        if (sp->parentWd != ev.wd) continue;  // moved on meanwhile
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The folder watched for the return went too: the one above it is watched instead.
          AG_LOG_PLAIN("file events: %s, above the watched folder %s, is gone too; watching further up",
                       sp->awaitedPath, sp->options.path);
          stopAwaitingLocked(*sp);
          awaitReturnLocked(*sp, true);
          continue;
        }
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && (ev.mask & IN_ISDIR)) awaitedFolderAppearedLocked(*sp, name);
      }
      if (ev.mask & IN_IGNORED) parentWatchers_.erase(ev.wd);
    }
    auto users = streamsByWd_.find(ev.wd);
    if (users == streamsByWd_.end()) continue;
    std::vector<InotifyStreamState*> streams = users->second;  // the handling may change the list
    for (InotifyStreamState* sp : streams) {
      InotifyStreamState& s = *sp;
      auto found = s.nodesByWd.find(ev.wd);
      if (found == s.nodesByWd.end()) continue;
      Node* node = found->second;
      if (node == s.root.get() && (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        rootGoneLocked(s, (ev.mask & IN_MOVE_SELF) ? "moved away" : "removed");
        continue;
      }
      if (ev.mask & IN_IGNORED) {
        s.nodesByWd.erase(found);
        auto u = streamsByWd_.find(ev.wd);
        if (u != streamsByWd_.end()) {
          std::erase(u->second, &s);
          if (u->second.empty()) streamsByWd_.erase(u);
        }
        node->wd = -1;
        continue;
      }
      if (name.empty()) continue;
      bool isDir = (ev.mask & IN_ISDIR) != 0;
      uint32_t dirFlag = isDir ? uint32_t(kEventFlagItemIsDir) : 0u;
      std::string path = pathOf(node) + "/" + name;
      if (ev.mask & IN_CREATE) {
        s.batcher.add(path, kEventFlagItemCreated | dirFlag, 0, now);
        if (isDir) {
          auto& child = node->children[name];
          if (!child) {
            child = std::make_unique<Node>();
            child->parent = node;
            child->name = name;
          }
          visitLocked(s, child.get(), Walk::ReportEntries, nullptr);
        }
      } else if (ev.mask & IN_CLOSE_WRITE) {
        s.batcher.add(path, kEventFlagItemModified, 0, now);
      } else if (ev.mask & IN_DELETE) {
        s.batcher.add(path, kEventFlagItemRemoved | dirFlag, 0, now);
        if (isDir) {
          auto child = node->children.find(name);
          if (child != node->children.end()) {
            unregisterLocked(s, child->second.get(), false);
            node->children.erase(child);
          }
        }
      } else if (ev.mask & IN_MOVED_FROM) {
        s.batcher.add(path, kEventFlagItemRenamed | dirFlag, ev.cookie, now);
        if (isDir) {
          auto child = node->children.find(name);
          if (child != node->children.end()) {
            child->second->parent = nullptr;
            s.movedAway[ev.cookie] = std::move(child->second);
            node->children.erase(child);
          }
        }
      } else if (ev.mask & IN_MOVED_TO) {
        s.batcher.add(path, kEventFlagItemRenamed | dirFlag, ev.cookie, now);
        if (isDir) {
          auto& slot = node->children[name];
          if (slot) unregisterLocked(s, slot.get(), false);  // a folder replaced by the one moved here
          auto away = s.movedAway.find(ev.cookie);
          if (away != s.movedAway.end()) {
            slot = std::move(away->second);
            s.movedAway.erase(away);
            slot->parent = node;
            slot->name = name;
          } else {
            slot = std::make_unique<Node>();
            slot->parent = node;
            slot->name = name;
            visitLocked(s, slot.get(), Walk::WatchOnly, nullptr);
          }
        }
      }
    }
  }
}

void InotifyHub::overflowLocked() {
  auto now = clock::now();
  for (auto& sp : streams_) {
    InotifyStreamState& s = *sp;
    if (!s.root || s.root->wd < 0) continue;
    AG_LOG_PLAIN("file events: events of %s were lost (the kernel's queue overflowed); rescanning the tree",
                 s.options.path);
    s.batcher.add(s.options.path, kEventFlagMustScanSubDirs, 0, now);
    visitLocked(s, s.root.get(), Walk::ReportChanged, nullptr);
  }
}

// The root was removed or moved away: its tree is forgotten and its parent watched for its return.
void InotifyHub::rootGoneLocked(InotifyStreamState& s, const char* how) {
  if (s.parentWd >= 0 || !s.root) return;
  AG_LOG_PLAIN("file events: the watched folder %s was %s; watching for its return", s.options.path, std::string(how));
  unregisterLocked(s, s.root.get(), true);
  s.root->children.clear();
  s.root->files = {};
  awaitReturnLocked(s, true);
}

void InotifyHub::awaitReturnLocked(InotifyStreamState& s, bool lookNow) {
  // The nearest folder above the root that is there: the parent, or further up when the parent
  // went too (a user's home removed with the folder watched in it). The mask of the trees' watches:
  // a folder that is itself a folder of some tree keeps its watch.
  std::string above = parentPathOf(s.options.path);
  int wd = -1;
  for (;;) {
    wd = ::inotify_add_watch(fd_, above.c_str(), kWatchMask);
    if (wd >= 0 || (errno != ENOENT && errno != ENOTDIR) || above == "/" || above == ".") break;
    above = parentPathOf(above);
  }
  if (wd < 0) {
    AG_LOG_PLAIN("file events: cannot watch %s for the return of %s: %s", above, s.options.path,
                 std::string(std::strerror(errno)));
    return;
  }
  s.parentWd = wd;
  s.awaitedPath = above;
  auto& waiting = parentWatchers_[wd];
  if (std::find(waiting.begin(), waiting.end(), &s) == waiting.end()) waiting.push_back(&s);
  if (!lookNow) return;
  // Made again before the folder above was watched: the root itself, or the next folder down.
  struct stat st {};
  if (::lstat(s.options.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (above == parentPathOf(s.options.path)) {
      rootReturnedLocked(s);
      return;
    }
  }
  const std::string next = nextPathBelow(above, s.options.path);
  if (above != parentPathOf(s.options.path) && ::lstat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    stopAwaitingLocked(s);
    awaitReturnLocked(s, true);
  }
}

// A folder appeared in the folder watched for the root's return: the root itself (watched again),
// or a folder on the way down to it (which is watched instead, one step nearer).
void InotifyHub::awaitedFolderAppearedLocked(InotifyStreamState& s, const std::string& name) {
  const std::string next = nextPathBelow(s.awaitedPath, s.options.path);
  if (fs::lastPathComponent(next) != name) return;
  if (next == s.options.path) {
    rootReturnedLocked(s);
    return;
  }
  stopAwaitingLocked(s);
  awaitReturnLocked(s, true);
}

void InotifyHub::stopAwaitingLocked(InotifyStreamState& s) {
  if (s.parentWd < 0) return;
  const int wd = s.parentWd;
  s.parentWd = -1;
  auto waiting = parentWatchers_.find(wd);
  if (waiting == parentWatchers_.end()) return;
  std::erase(waiting->second, &s);
  if (!waiting->second.empty()) return;
  parentWatchers_.erase(waiting);
  if (!streamsByWd_.count(wd)) ::inotify_rm_watch(fd_, wd);
}

void InotifyHub::rootReturnedLocked(InotifyStreamState& s) {
  if (s.parentWd < 0) return;
  stopAwaitingLocked(s);
  s.root = std::make_unique<Node>();
  s.root->name = s.options.path;
  std::string error;
  bool whole = visitLocked(s, s.root.get(), Walk::ReportEntries, &error);
  if (s.root->wd < 0) {
    AG_LOG_PLAIN("file events: %s is back but cannot be watched%s", s.options.path,
                 error.empty() ? std::string() : ": " + error);
    unregisterLocked(s, s.root.get(), true);
    s.root->children.clear();
    awaitReturnLocked(s, false);
    return;
  }
  AG_LOG_PLAIN("file events: the watched folder %s is back; watching it again%s", s.options.path,
               std::string(whole ? "" : " (not whole: the limit of watches is reached)"));
}

void InotifyHub::finishLocked() {
  if (overflowed_) {
    overflowed_ = false;
    overflowLocked();
  }
  for (auto& sp : streams_) {
    InotifyStreamState& s = *sp;
    // Folders moved out of the tree (no new half came in this drain) are no longer watched.
    for (auto& [cookie, node] : s.movedAway) unregisterLocked(s, node.get(), true);
    s.movedAway.clear();
    scheduleLocked(s);
  }
}

void InotifyHub::scheduleLocked(InotifyStreamState& s) {
  auto due = s.batcher.dueTime();
  if (!due) return;
  auto now = clock::now();
  if (*due <= now) {
    flushLocked(s);
    return;
  }
  if (s.timer.isValid() && s.timerDue == *due) return;
  s.timer.invalidate();
  s.timerDue = *due;
  std::weak_ptr<InotifyStreamState> weak;
  for (auto& sp : streams_)
    if (sp.get() == &s) weak = sp;
  s.timer = loop_->addTimer(*due - now, false, [this, weak](const runloop::Timer&) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(mutex_);
    if (!state->attached) return;
    scheduleLocked(*state);
  });
}

void InotifyHub::flushLocked(InotifyStreamState& s) {
  s.timer.invalidate();
  auto events = s.batcher.take();
  if (s.options.flags & kCreateFlagIgnoreSelf) {
    SelfChanges& self = SelfChanges::shared();
    std::erase_if(events, [&](const Event& e) { return self.matches(e.path, e.flags); });
  }
  if (events.empty() || !s.loop) return;
  s.batcher.markDelivered(clock::now());
  std::shared_ptr<InotifyStreamState> state;
  for (auto& sp : streams_)
    if (sp.get() == &s) state = sp;
  if (!state) return;
  s.loop->performBlock([state, events = std::move(events)] {
    if (state->stopped) return;
    state->latest = events.back().id;
    state->callback(events);
  });
}

// --- the stream and the system's factory ----------------------------------------------------------

namespace {

class InotifyEventStream final : public EventStream {
 public:
  InotifyEventStream(StreamOptions options, Callback callback)
      : state_(std::make_shared<InotifyStreamState>(std::move(options), std::move(callback))) {
    if (!state_->options.path.empty()) {
      auto canonical = fs::canonicalPath(state_->options.path, false);
      if (canonical) state_->options.path = *canonical;
    }
  }
  ~InotifyEventStream() override { stop(); }

  bool start(runloop::RunLoop& runLoop) override {
    std::lock_guard lock(mutex_);
    if (started_) return false;
    started_ = true;
    if (state_->options.sinceWhen != kEventIdSinceNow) {
      AG_LOG_PLAIN("file events: %s: only events from now on can be watched", state_->options.path);
      return false;
    }
    hub_ = InotifyHub::shared();
    if (!hub_->valid()) return false;
    state_->loop = &runLoop;
    if (!hub_->attach(state_)) {
      hub_.reset();
      return false;
    }
    return true;
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    state_->stopped = true;
    if (hub_) hub_->detach(*state_);
    hub_.reset();
  }

  EventId latestEventId() const override { return state_->latest.load(); }
  const StreamOptions& options() const override { return state_->options; }

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<InotifyHub> hub_;
  std::shared_ptr<InotifyStreamState> state_;
};

class SystemFactory final : public EventStreamFactory {
 public:
  std::unique_ptr<EventStream> createStream(StreamOptions options, Callback callback) override {
    return std::make_unique<InotifyEventStream>(std::move(options), std::move(callback));
  }
};

}  // namespace

EventStreamFactory& EventStreamFactory::system() {
  static auto* factory = new SystemFactory();
  return *factory;
}

}  // namespace platform::fsevents
