// A program that crashes on purpose, for the tests of the crash capture: it installs the crash
// hooks with its store under --root, starts --threads workers named "worker-<k>" that wait in
// fnc_test_worker_park, prints READY and then crashes the way --mode says. "--mode none" does not
// crash: it turns the raw dumps that earlier runs left into stored records and prints
// "CONVERTED <n>".
//
// With "--sdk 1" the program starts the whole SDK as the application does
// (Fennic::startWithAppId("3c04be1f58")), with its store under --root, its reports going to
// --report-host (host:port) and the TLS trust of --ca; READY follows once the crash module is
// installed. "--mode none" then stays until the SDK's start-up uploads are done and prints IDLE;
// "--mode user" reports two exceptions of its own and stays until they are sent.
//
// Built with frame pointers and a build-id and without exported symbols, like the application.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crashreport/crash/capture/FNCCrashCapture.h"
#include "crashreport/crash/capture/FNCCrashRecord.h"
#include "crashreport/crash/capture/FNCCrashReporter.h"
#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/crashmodule/FNCCrashManager.h"
#include "crashreport/env/FNCSettings.h"
#include "crashreport/fennic/Fennic.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "platform/net/TlsTrust/TlsTrust.h"
#include "platform/root/Root.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/exception/Exception.h"
#include "platform/runloop/RunLoop.h"

using namespace fennic;

namespace {

std::unique_ptr<FNCDataManager> gStore;
std::string gMode;
std::atomic<int> gReadyWorkers{0};
std::atomic<bool> gGo{false};
volatile int gZero = 0;
int gBusFd = -1;

// Stands in for the crash module: the live report becomes a stored record.
class LiveRecordKeeper : public FNCCrashReporterDelegate {
 public:
  void didCrashAccidentHappened() override {
    if (gMode == "phase2-hang") {
      for (;;) pause();  // the watchdog ends the process; the raw dump is on disk
    }
  }
  void willSendCrashReport() override {
    auto record = FNCExceptionUploadFromReport(FNCCrashReport::sharedReport(), true);
    auto package = FNCExceptionUploadPackage::object();
    package->list = platform::Array{platform::Value(platform::ObjectRef(record))};
    std::optional<std::string> name;
    gStore->persistObj(platform::Value(platform::ObjectRef(package)), FNCPersistenceTypeCrash, false,
                       [&](const std::optional<std::string>& n, bool ok) {
                         if (ok) name = n;
                       });
    gStore->waitForFileOperations();
    if (name) gStore->persistValue(platform::Value(*name), std::string(FNCPersistentExceptionsKey));
    gStore->waitForFileOperations();
    std::fprintf(stderr, "LIVE RECORD STORED\n");
  }
};

}  // namespace

extern "C" {

[[gnu::noinline]] void fnc_test_worker_wait() {
  pause();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void fnc_test_worker_park() {
  ++gReadyWorkers;
  for (;;) fnc_test_worker_wait();
}

[[gnu::noinline]] void fnc_test_catch_site() {
  try {
    throw std::logic_error("caught");
  } catch (const std::logic_error&) {
  }
}

const platform::Exception gInvalidArgument("NSInvalidArgumentException", "an argument was refused");

// Raises as its last act: the return address of its call lies past its own end.
[[gnu::noinline]] void fnc_test_raise_site() { gInvalidArgument.raise(); }

[[gnu::noinline]] void fnc_test_throw_site() {
  if (gMode == "cxx-int") throw 42;
  throw std::runtime_error("boom");
}

// Recurses without end on purpose: the stack overflow is the crash this mode reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int fnc_test_recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return fnc_test_recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

// Crash sites call out first, so that each has a frame of its own (a leaf without one would hide
// its caller from the frame walk).
[[gnu::noinline]] void fnc_test_prepare() { asm volatile("" ::: "memory"); }

[[gnu::noinline]] void fnc_test_crash_site_segv() {
  fnc_test_prepare();
  *reinterpret_cast<volatile int*>(0x10) = 1;
}
[[gnu::noinline]] void fnc_test_crash_site_abort() {
  fnc_test_prepare();
  std::abort();
}
[[gnu::noinline]] void fnc_test_crash_site_fpe() {
  fnc_test_prepare();
  volatile int numerator = 7;
  gZero = numerator / gZero;
}
[[gnu::noinline]] void fnc_test_crash_site_ill() {
  fnc_test_prepare();
  __builtin_trap();
}
[[gnu::noinline]] void fnc_test_crash_site_bus() {
  auto* p = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, gBusFd, 0));
  p[4096] = 1;  // past the end of the (empty) file
}

[[gnu::noinline]] void fnc_test_crash_site_terminate() {
  fnc_test_prepare();
  std::terminate();
}

[[gnu::noinline]] void fnc_test_crash_caller() {
  const std::string& m = gMode;
  if (m == "segv" || m == "stress" || m == "phase2-hang" || m == "two" || m == "segv-queue" || m == "kv-segv" ||
      m == "early-segv")
    fnc_test_crash_site_segv();
  else if (m == "abort" || m == "abort-thread" || m == "abort-queue") fnc_test_crash_site_abort();
  else if (m == "terminate") fnc_test_crash_site_terminate();
  else if (m == "fpe") fnc_test_crash_site_fpe();
  else if (m == "ill") fnc_test_crash_site_ill();
  else if (m == "bus") fnc_test_crash_site_bus();
  else if (m == "cxx" || m == "cxx-int") fnc_test_throw_site();
  else if (m == "rethrow") {
    fnc_test_catch_site();
    fnc_test_throw_site();
  } else if (m == "overflow-main") fnc_test_recurse(0);
  asm volatile("" ::: "memory");
}

}  // extern "C"

namespace {

// Waits (bounded) until the job queue took at least `jobs` jobs and has none left.
bool waitForJobs(uint64_t jobs) {
  auto& queue = FNCLogicManager::sharedManager();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (queue.count() >= jobs && queue.waitUntilAllFinished(std::chrono::milliseconds(50))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void startSdk(const std::string& root, const std::string& host, const std::string& ca) {
  platform::root::setRoot(root);
  FNCSettings settings;
  settings.reportHost = host;
  FNCSettings::install(settings);
  if (!ca.empty()) platform::net::tls::setDefaultCaFile(ca);
  if (std::getenv("FNC_CHILD_DEBUG")) {
    auto config = std::make_shared<FennicConfig>();
    config->debugMode = true;
    Fennic::startWithAppId("3c04be1f58", config);
  } else {
    Fennic::startWithAppId("3c04be1f58");
  }
  if (!FNCCrashManager::sharedManager()->isInstalled()) {
    std::fprintf(stderr, "the crash module is not installed\n");
    std::exit(4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, host, ca;
  int threads = 2;
  bool sdk = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root") root = argv[i + 1];
    else if (a == "--mode") gMode = argv[i + 1];
    else if (a == "--threads") threads = std::atoi(argv[i + 1]);
    else if (a == "--sdk") sdk = std::string(argv[i + 1]) == "1";
    else if (a == "--report-host") host = argv[i + 1];
    else if (a == "--ca") ca = argv[i + 1];
  }
  if (root.empty() || gMode.empty()) {
    std::fprintf(stderr, "usage: fnc_crash_child --root DIR --mode MODE [--threads N] [--sdk 1 --report-host H --ca F]\n");
    return 2;
  }
  if (gMode == "early-segv") {
    // Crashes while the SDK is still starting: as soon as the signal hooks are in place.
    std::thread([] {
      for (;;) {
        struct sigaction now {};
        sigaction(SIGSEGV, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == FNCBSDSignalHandlerCallback) break;
        std::this_thread::yield();
      }
      fnc_test_crash_caller();
    }).detach();
  }
  if (sdk) {
    startSdk(root, host, ca);
    if (gMode == "none") {
      // The cold-start summary and, 3 s after the start, the stored reports.
      bool idle = waitForJobs(2);
      FNCDataManager::sharedManager().waitForFileOperations();
      std::printf("DEVICE %s\n", Fennic::fennicDeviceId().c_str());
      std::printf(idle ? "IDLE\n" : "BUSY\n");
      std::fflush(stdout);
      std::_Exit(idle ? 0 : 5);
    }
    if (gMode == "user") {
      Fennic::reportExceptionWithCategory(5, std::string("ScriptError"), std::string("undefined is not a function"),
                                          platform::Value(platform::Array{platform::Value("0 app script + 1")}),
                                          platform::Value(platform::Dictionary{{"page", "home"}}), false);
      Fennic::reportError(platform::Error::withDescription("D", 7, "refused"));
      bool idle = waitForJobs(4);
      FNCDataManager::sharedManager().waitForFileOperations();
      std::printf(idle ? "IDLE\n" : "BUSY\n");
      std::fflush(stdout);
      std::_Exit(idle ? 0 : 5);
    }
  } else {
    gStore = std::make_unique<FNCDataManager>(root);
    if (gMode == "none") {
      std::printf("CONVERTED %d\n", FNCRawCrashConverter::convertPendingDumps(*gStore));
      return 0;
    }
    FNCSetRawDumpFolder(gStore->crashLogDirectoryPath());
    FNCCrashReporter::sharedReporter().setDelegate(std::make_shared<LiveRecordKeeper>());
    FNCCrashReporter::sharedReporter().enableCrashReporter();
  }
  if (gMode == "bus") {
    std::string file = root + "/empty-mapping";
    gBusFd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  }

  for (int k = 0; k < threads; ++k) {
    std::thread([k] {
      std::string name = "worker-" + std::to_string(k);
      pthread_setname_np(pthread_self(), name.c_str());
      fnc_test_worker_park();
    }).detach();
  }
  if (gMode == "stress") {
    for (int k = 0; k < 8; ++k) {
      std::thread([] {
        for (;;) {
          void* p[16];
          for (auto& q : p) q = std::malloc(64 + (reinterpret_cast<uintptr_t>(&q) & 255));
          for (auto& q : p) std::free(q);
        }
      }).detach();
    }
  }
  while (gReadyWorkers < threads) std::this_thread::yield();
  if (sdk) std::printf("DEVICE %s\n", Fennic::fennicDeviceId().c_str());
  std::printf("READY\n");
  std::fflush(stdout);

  if (gMode == "two") {
    // Two threads fault at the same moment.
    std::thread([] {
      while (!gGo) {
      }
      fnc_test_crash_site_segv();
    }).detach();
    gGo = true;
    fnc_test_crash_caller();
  } else if (gMode == "early-segv") {
    for (;;) pause();
  } else if (gMode == "overflow-worker") {
    platform::dispatch::Queue::global().async([] { fnc_test_recurse(0); });
    for (;;) pause();
  } else if (gMode == "abort-thread") {
    std::thread([] {
      pthread_setname_np(pthread_self(), "crasher");
      fnc_test_crash_caller();
    }).detach();
    for (;;) pause();
  } else if (gMode == "abort-queue" || gMode == "segv-queue") {
    platform::dispatch::Queue::global().async([] { fnc_test_crash_caller(); });
    for (;;) pause();
  } else if (gMode == "kv-segv") {
    // Inside a block of the store's key-value queue, which the report's second phase writes through.
    FNCDataManager::sharedManager().fetchValueForKey(platform::Value("x"), [](const platform::Value&, const auto&) {
      fnc_test_crash_caller();
    });
    for (;;) pause();
  } else if (gMode == "nsexc") {
    platform::dispatch::Queue::main().async([] { fnc_test_raise_site(); });
    platform::runloop::RunLoop::main().run();
  } else {
    fnc_test_crash_caller();
  }
  std::fprintf(stderr, "the crash did not happen\n");
  return 3;
}
