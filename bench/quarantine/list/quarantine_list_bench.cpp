// The quarantine window's list (message 200) of a store of many rows against a plain `sqlite3`
// select of the same rows, in alternating rounds.
//   quarantine_list_bench [rows (default 10000)] [rounds (default 9)]
//
// The store is filled once, before any clock starts: rows with an attribute dictionary as a real
// quarantine writes it, every other one owned by a user (uid 1000), the rest by root.
//   list, everyone   queryQuarantineFileList for root: the rows read, the reply built and archived
//                    in its envelope as the daemon sends it (to the point of writing it to a
//                    connection), logging to a file as the daemon does;
//   list, one user   the same for uid 1000 (half the rows);
//   sqlite3          `sqlite3 -readonly` of the database selecting the same rows and columns in
//                    the same order (joined with their owners for one user), its output to
//                    /dev/null: a process of its own, which reads the file afresh.
// Printed: the median of each and the spread (lowest-highest) of the rounds, and speed = reference
// median / ours (goal: at least 0.5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "bench/common/Median.h"
#include "bench/quarantine/BenchSupport.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/log/Log.h"

extern char** environ;

namespace {

// Archives each reply as the daemon's sender does and tells the waiting round when 250 is out.
class ArchivingSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value& payload, uint64_t messageId, uint64_t toClient) override {
    auto archive = AGArchiveEnvelope(messageId, payload, toClient);
    std::lock_guard lock(mu_);
    if (messageId == kAGMsgQuarantineListReply) {
      bytes_ = archive ? archive.value().size() : 0;
      const platform::Array* list = payload.asArray();
      rows_ = list ? list->size() : 0;
      done_ = true;
      cv_.notify_all();
    }
  }
  // Waits for the next 250; its row count and archive size.
  bool wait(size_t& rows, size_t& bytes) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::minutes(2), [&] { return done_; });
    done_ = false;
    rows = rows_;
    bytes = bytes_;
    return ok && bytes > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  size_t rows_ = 0, bytes_ = 0;
};

bool runQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class F>
double seconds(F&& work) {
  auto t0 = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "quarantine list bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print(const char* what, const std::vector<double>& ours, const std::vector<double>& ref) {
  const double o = bench::median(ours), r = bench::median(ref);
  std::printf("%-16s %8.4f s (%.4f-%.4f)   sqlite3 %8.4f s (%.4f-%.4f)   speed %5.2fx  goal >= 0.50x\n", what, o,
              *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()), r,
              *std::min_element(ref.begin(), ref.end()), *std::max_element(ref.begin(), ref.end()), r / o);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? size_t(std::stoul(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
  char tmpl[] = "/tmp/quarantine-list-bench-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const std::string support = work + "/support";
  std::filesystem::create_directories(support);
  if (!platform::log::redirect(work + "/daemon.log").ok()) return 1;

  ArchivingSender sender;
  AGQuarantineManager manager(sender, support);
  quarantinebench::fillStore(manager.databasePath(), rows, [](size_t i) { return int64_t(i % 2 ? 1000 : 0); });
  (void)manager.start();
  if (!manager.started()) {
    std::fprintf(stderr, "quarantine list bench: the store did not start\n");
    return 1;
  }
  const std::string db = manager.databasePath();
  const std::string selectAll =
      "SELECT origPath, origMd5, addTime, detectEngine, virusType, virusName FROM Quarantine "
      "ORDER BY addTime DESC, rowid DESC";
  const std::string selectUser =
      "SELECT q.origPath, q.origMd5, q.addTime, q.detectEngine, q.virusType, q.virusName FROM Quarantine q "
      "LEFT JOIN QuarantineOwner o ON o.origPath = q.origPath AND o.origMd5 = q.origMd5 "
      "WHERE coalesce(o.ownerUid, 0) = 1000 ORDER BY q.addTime DESC, q.rowid DESC";

  std::vector<double> all, user, refAll, refUser;
  size_t listed = 0, bytes = 0, listedUser = 0;
  auto list = [&](AGQuarantineScope scope, size_t& n) {
    return seconds([&] {
      manager.queryQuarantineFileList({scope, 0});
      return sender.wait(n, bytes);
    });
  };
  for (int r = 0; r < rounds; ++r) {
    all.push_back(list(std::nullopt, listed));
    refAll.push_back(seconds([&] { return runQuiet({"sqlite3", "-readonly", db, selectAll}); }));
    user.push_back(list(uid_t(1000), listedUser));
    refUser.push_back(seconds([&] { return runQuiet({"sqlite3", "-readonly", db, selectUser}); }));
  }
  manager.close();
  platform::log::resetToStderr();
  std::filesystem::remove_all(work);
  if (listed != rows || listedUser != rows / 2) {
    std::fprintf(stderr, "quarantine list bench: listed %zu and %zu rows of %zu\n", listed, listedUser, rows);
    return 1;
  }
  std::printf("%zu rows (reply archive %zu bytes), medians of %d alternating rounds (lowest-highest)\n", rows, bytes,
              rounds);
  print("list, everyone", all, refAll);
  print("list, one user", user, refUser);
  return 0;
}
