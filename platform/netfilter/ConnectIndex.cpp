/*
 * Loads two kernel programs and answers, from the maps they fill, who connected a socket and whom
 * its flow is credited to. open() checks the preconditions, loads and attaches the programs and
 * keeps the map descriptors; lookup() turns a raw record into a ConnectOwner, and execSince()
 * compares its exec count with the process's latest one. creditConnect() joins that owner with the
 * process's identity and, for a shared socket, with its current holders. While open() runs,
 * libbpf's messages are gathered through a process-wide sink guarded by logMu.
 */
#include "platform/netfilter/ConnectIndex.h"

#include "platform/proc/ProcFs.h"
#include "platform/proc/ProcessDescriptor.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/sysmacros.h>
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
  uint64_t exeInode;
  uint32_t exeDevice;
  // Spells out the tail padding: the fields before it end at byte 36, and 8-byte alignment makes
  // the record 40 bytes long.
  uint32_t pad;
};
struct ExecRun {
  uint64_t execId;
};

// The first pid namespace's inode number: the records hold ids of that namespace.
constexpr const char* kInitialPidNamespace = "pid:[4026531836]";

std::mutex logMu;
std::string* logSink = nullptr;

// Drops debug output and appends the rest to the sink while one is set. The size is checked before
// the append, so the text can pass 2048 by one line of at most 511 characters.
int keepWarnings(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  std::lock_guard lock(logMu);
  if (!logSink) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0 && logSink->size() < 2048) logSink->append(line);
  return 0;
}

// Trailing newlines and spaces go first, as otherwise the last line would be empty; then only that
// line is kept. A detail of "first\nsecond\n" adds " (second)".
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
  bpf_link* execLink = nullptr;
  int map = -1;
  int execRuns = -1;
  uint64_t nanosPerTick = 10000000;
  // Runs on open()'s early returns as well, so a half-attached index is undone. The links go
  // before the object whose programs they attach.
  ~Impl() {
    if (link) bpf_link__destroy(link);
    if (execLink) bpf_link__destroy(execLink);
    if (object) bpf_object__close(object);
  }
};

Result<std::unique_ptr<ConnectIndex>> ConnectIndex::open() {
  if (::geteuid() != 0) return failure(EPERM, "the connect index needs root");
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) return failure(ENOENT, "the kernel has no type information");
  char ns[64] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it for strcmp.
  if (::readlink("/proc/self/ns/pid", ns, sizeof ns - 1) <= 0 || std::strcmp(ns, kInitialPidNamespace) != 0)
    return failure(EXDEV, "not in the first pid namespace");
  long ticks = ::sysconf(_SC_CLK_TCK);
  // A tick must be a whole number of nanoseconds, as lookup() divides by it: 100 ticks a second
  // give 10000000.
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
    // Saved first, since restore() makes calls that may change errno.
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
  bpf_program* exec = bpf_object__find_program_by_name(impl->object, "record_exec");
  bpf_map* map = bpf_object__find_map_by_name(impl->object, "connect_owners");
  bpf_map* runs = bpf_object__find_map_by_name(impl->object, "exec_runs");
  if (!program || !exec || !map || !runs) {
    restore();
    return failure(ENOENT, "the connect program is incomplete");
  }
  // The exec program first: every connect recorded from now on is of a process whose later execs
  // are seen.
  impl->execLink = bpf_program__attach(exec);
  if (!impl->execLink) {
    int e = errno;
    restore();
    return failure(e, "cannot attach the exec program", messages);
  }
  impl->link = bpf_program__attach(program);
  if (!impl->link) {
    int e = errno;
    restore();
    return failure(e, "cannot attach the connect program", messages);
  }
  restore();
  // The object owns these descriptors, so they stay valid as long as impl_ holds it and are not
  // closed separately.
  impl->map = bpf_map__fd(map);
  impl->execRuns = bpf_map__fd(runs);
  return std::unique_ptr<ConnectIndex>(new ConnectIndex(std::move(impl)));
}

ConnectIndex::ConnectIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectIndex::~ConnectIndex() = default;

std::optional<ConnectOwner> ConnectIndex::lookup(uint64_t cookie) const {
  Record r{};
  if (bpf_map_lookup_elem(impl_->map, &cookie, &r) != 0) return std::nullopt;
  // The kernel's device number (major << 20 | minor) as stat gives it.
  uint32_t major = r.exeDevice >> 20, minor = r.exeDevice & 0xfffff;
  // Start times are cut to whole ticks: 12345678901 ns at 10000000 a tick is 1234. Device 0x800001
  // splits into major 8 and minor 1.
  return ConnectOwner{pid_t(r.tgid), r.startBoottime / impl_->nanosPerTick, r.shared != 0, r.execId,
                      proc::FileIdentity{uint64_t(makedev(major, minor)), r.exeInode}};
}

bool ConnectIndex::execSince(const ConnectOwner& owner, int processFd) const {
  ExecRun run{};
  int key = processFd;
  // A failure other than ENOENT counts as an exec, so a process that cannot be checked is not
  // taken to run the same program still.
  if (bpf_map_lookup_elem(impl_->execRuns, &key, &run) != 0)
    return errno != ENOENT;  // ENOENT: no exec since the index was opened
  return run.execId != owner.execId;
}

Credit creditConnect(const SocketInfo& socket, const std::optional<ConnectOwner>& owner, SocketOwners& owners,
                     SourceIdentity& identity, const ConnectIndex* index, const std::string& procRoot) {
  if (!owner) return {};
  // The maker's program, as the kernel says it made the connect: none when the process has ended.
  bool programUnsigned = false;
  std::optional<std::string> maker;
  if (auto process = proc::openProcessDescriptor(owner->pid)) {
    // The callback tells identifierOfConnect whether the same exec still runs; it borrows process
    // and owner, which outlive the call. Without an index it answers yes.
    SourceIdentity::Run run{owner->executable, [&] { return !index || !index->execSince(*owner, process.get()); }};
    maker = identity.identifierOfConnect(owner->pid, owner->startTime, run, &programUnsigned);
  }
  if (!owner->shared) {
    if (!maker) return {};
    return {{owner->pid, *maker}, owner->startTime, false, programUnsigned};
  }
  // Shared at the connect: whoever holds it now may be the one sending.
  auto holder = identity.leastTrusted(owners.holdersOf(socket, owner->pid));
  if (holder.pid == 0) return {{}, std::nullopt, true};
  // The name survives only if maker and holder agree: maker "A" and holder "B" leave the holder's
  // pid with no identifier.
  if (!maker || *maker != holder.identifier) holder.identifier.clear();
  return {holder, proc::ProcFs(procRoot).startTime(holder.pid), true};
}

}  // namespace platform::netfilter
