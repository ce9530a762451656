#include "platform/netfilter/ConnectIndex.h"

#include "platform/proc/ProcFs.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

// The kernel program's object file, built into this library.
extern "C" unsigned char connect_owner_bpf_o[];
extern "C" unsigned int connect_owner_bpf_o_len;

namespace platform::netfilter {

namespace {

// As the kernel program writes it.
struct Record {
  uint64_t startBoottime;
  uint32_t tgid;
  uint32_t shared;
  uint64_t execId;
};

// The first pid namespace's inode number: the records hold ids of that namespace.
constexpr const char* kInitialPidNamespace = "pid:[4026531836]";

std::mutex logMu;
std::string* logSink = nullptr;

int keepWarnings(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  std::lock_guard lock(logMu);
  if (!logSink) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0 && logSink->size() < 2048) logSink->append(line);
  return 0;
}

Error failure(int code, std::string what, const std::string& detail = {}) {
  std::string text = std::move(what);
  std::string more = detail;
  while (!more.empty() && (more.back() == '\n' || more.back() == ' ')) more.pop_back();
  if (auto nl = more.rfind('\n'); nl != std::string::npos) more = more.substr(nl + 1);
  if (!more.empty()) text += " (" + more + ")";
  return Error::withDescription("NSPOSIXErrorDomain", code, text);
}

}  // namespace

struct ConnectIndex::Impl {
  bpf_object* object = nullptr;
  bpf_link* link = nullptr;
  int map = -1;
  uint64_t nanosPerTick = 10000000;
  ~Impl() {
    if (link) bpf_link__destroy(link);
    if (object) bpf_object__close(object);
  }
};

Result<std::unique_ptr<ConnectIndex>> ConnectIndex::open() {
  if (::geteuid() != 0) return failure(EPERM, "the connect index needs root");
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) return failure(ENOENT, "the kernel has no type information");
  char ns[64] = {};
  if (::readlink("/proc/self/ns/pid", ns, sizeof ns - 1) <= 0 || std::strcmp(ns, kInitialPidNamespace) != 0)
    return failure(EXDEV, "not in the first pid namespace");
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || 1000000000L % ticks != 0) return failure(EINVAL, "unexpected clock tick");

  std::string messages;
  auto impl = std::make_unique<Impl>();
  impl->nanosPerTick = uint64_t(1000000000L / ticks);
  {
    std::lock_guard lock(logMu);
    logSink = &messages;
  }
  libbpf_print_fn_t previous = libbpf_set_print(keepWarnings);
  auto restore = [&] {
    libbpf_set_print(previous);
    std::lock_guard lock(logMu);
    logSink = nullptr;
  };
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "aegiron_connect_owner");
  impl->object = bpf_object__open_mem(connect_owner_bpf_o, connect_owner_bpf_o_len, &opts);
  if (!impl->object) {
    int e = errno;
    impl->object = nullptr;
    restore();
    return failure(e, "cannot read the connect program", messages);
  }
  if (int rc = bpf_object__load(impl->object); rc != 0) {
    restore();
    return failure(-rc, "cannot load the connect program", messages);
  }
  bpf_program* program = bpf_object__find_program_by_name(impl->object, "record_connect");
  bpf_map* map = bpf_object__find_map_by_name(impl->object, "connect_owners");
  if (!program || !map) {
    restore();
    return failure(ENOENT, "the connect program is incomplete");
  }
  impl->link = bpf_program__attach(program);
  if (!impl->link) {
    int e = errno;
    restore();
    return failure(e, "cannot attach the connect program", messages);
  }
  restore();
  impl->map = bpf_map__fd(map);
  return std::unique_ptr<ConnectIndex>(new ConnectIndex(std::move(impl)));
}

ConnectIndex::ConnectIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectIndex::~ConnectIndex() = default;

std::optional<ConnectOwner> ConnectIndex::lookup(uint64_t cookie) const {
  Record r{};
  if (bpf_map_lookup_elem(impl_->map, &cookie, &r) != 0) return std::nullopt;
  return ConnectOwner{pid_t(r.tgid), r.startBoottime / impl_->nanosPerTick, r.shared != 0, r.execId};
}

Credit creditConnect(const SocketInfo& socket, const std::optional<ConnectOwner>& owner, SocketOwners& owners,
                     SourceIdentity& identity, const std::string& procRoot) {
  if (owner && !owner->shared) {
    bool programUnsigned = false;
    auto identifier = identity.identifierOfProcess(owner->pid, owner->startTime, &programUnsigned);
    if (!identifier) return {};
    return {{owner->pid, *identifier}, owner->startTime, false, programUnsigned};
  }
  auto holder = identity.leastTrusted(owners.holdersOf(socket, owner ? owner->pid : 0));
  return {holder, proc::ProcFs(procRoot).startTime(holder.pid), true};
}

}  // namespace platform::netfilter
