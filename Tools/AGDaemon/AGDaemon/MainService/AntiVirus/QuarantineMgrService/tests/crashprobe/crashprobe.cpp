// quarantine_crashprobe <support folder> <file> [restore]: quarantines one file with a store in the
// given support folder (or, with "restore", restores the quarantined file of that path) and exits 0
// on success, 1 on failure. With AG_QUARANTINE_CRASH_AT=<step> in the
// environment the process kills itself (SIGKILL, no clean-up of any kind) when the quarantine
// reaches that step.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"

namespace {

const char* gCrashAt = nullptr;

void crashHook(const char* point) {
  if (gCrashAt && std::strcmp(point, gCrashAt) == 0) ::kill(::getpid(), SIGKILL);
}

class NullSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value&, uint64_t, uint64_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const bool restore = argc == 4 && std::strcmp(argv[3], "restore") == 0;
  if (argc != 3 && !restore) {
    std::fprintf(stderr, "usage: %s <support folder> <file> [restore]\n", argv[0]);
    return 2;
  }
  gCrashAt = std::getenv("AG_QUARANTINE_CRASH_AT");
  AGQuarantineManager::setFaultHook(&crashHook);
  NullSender sender;
  AGQuarantineManager manager(sender, argv[1]);
  (void)manager.start();  // a store that did not open fails the quarantine below
  if (restore) {
    auto records = manager.allRecords();
    if (records)
      for (const auto& r : *records)
        if (r.origPath == argv[2]) return manager.restoreQuarantineFile(r.origPath, r.origMd5) ? 0 : 1;
    return 1;
  }
  VirusInfo info;
  info.virusName = "Test.Crash";
  info.detectEngine = 2;
  return manager.moveToQuarantineWithFilePath(argv[2], info) ? 0 : 1;
}
