#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/ThreadParking.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace thread_parking {

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler reads the round numbers");

// The round being parked and the last round released. Read by the signal handler.
std::atomic<uint64_t> gSuspendRound{0};
std::atomic<uint64_t> gResumedRound{0};
sem_t gAcks;
std::atomic<bool> gRoundActive{false};
// The threads signalled in the current round (kept between the two calls; never reallocated
// while threads are parked).
std::vector<pid_t>& signalled() {
  static auto* v = new std::vector<pid_t>();
  return *v;
}

void onSuspend(int, siginfo_t*, void*) {
  int savedErrno = errno;
  uint64_t round = gSuspendRound.load();
  if (gResumedRound.load() < round) {
    sem_post(&gAcks);
    // The resume signal is blocked while the handler runs (sa_mask), so a resume sent between the
    // check and the wait stays pending and ends the wait at once.
    sigset_t waitMask;
    sigfillset(&waitMask);
    sigdelset(&waitMask, resumeSignal());
    while (gResumedRound.load() < round) sigsuspend(&waitMask);
  }
  errno = savedErrno;
}

void onResume(int) {}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&gAcks, 0, 0);
    struct sigaction resume {};
    resume.sa_handler = onResume;
    resume.sa_flags = SA_RESTART;
    sigemptyset(&resume.sa_mask);
    sigaction(resumeSignal(), &resume, nullptr);

    struct sigaction suspend {};
    suspend.sa_sigaction = onSuspend;
    suspend.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&suspend.sa_mask);
    sigaddset(&suspend.sa_mask, resumeSignal());
    sigaction(suspendSignal(), &suspend, nullptr);
  });
}

pid_t currentTid() { return pid_t(::syscall(SYS_gettid)); }

int tgkill(pid_t tid, int sig) { return int(::syscall(SYS_tgkill, ::getpid(), tid, sig)); }

bool listThreads(const std::string& folder, std::vector<pid_t>& out) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  pid_t self = currentTid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0 || pid_t(tid) == self) continue;
    out.push_back(pid_t(tid));
  }
  ::closedir(d);
  return true;
}

}  // namespace

int suspendSignal() { return SIGRTMIN + 6; }
int resumeSignal() { return SIGRTMIN + 7; }

std::optional<size_t> suspendOtherThreads(const std::string& taskFolder) {
  bool expected = false;
  if (!gRoundActive.compare_exchange_strong(expected, true)) return std::nullopt;
  installHandlers();
  // Both lists live on between rounds: nothing may be freed once threads are parked.
  static auto* listedStorage = new std::vector<pid_t>();
  auto& listed = *listedStorage;
  auto& threads = signalled();
  threads.clear();
  listed.clear();
  if (!listThreads(taskFolder, listed)) {
    gRoundActive = false;
    return size_t(0);
  }
  threads.reserve(listed.size());
  // Answers left over from a round whose thread answered after its time-out are not this round's.
  while (sem_trywait(&gAcks) == 0) {
  }
  gSuspendRound.fetch_add(1);
  for (pid_t tid : listed)
    if (tgkill(tid, suspendSignal()) == 0) threads.push_back(tid);

  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kAckTimeout).count();
  deadline.tv_sec += time_t(ns / 1000000000);
  deadline.tv_nsec += long(ns % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  size_t parked = 0;
  while (parked < threads.size()) {
    if (sem_clockwait(&gAcks, CLOCK_MONOTONIC, &deadline) == 0) {
      ++parked;
    } else if (errno != EINTR) {
      break;  // time-out: the rest have the signal blocked or are gone
    }
  }
  return parked;
}

void resumeOtherThreads() {
  if (!gRoundActive.load()) return;
  gResumedRound.store(gSuspendRound.load());
  for (pid_t tid : signalled()) tgkill(tid, resumeSignal());
  gRoundActive = false;
}

}  // namespace thread_parking
