/*
 * Runs a filter-data provider inside the current process, and installs or removes the supervisor
 * job that launches such a process. Provider factories are kept in a registry by class name, and a
 * start looks up the name given in the bundle's Info.plist, so registration has to come first. The
 * start then chains provider, engine and flow source, and blocks until the engine reports its
 * result or the timeout passes. Stopping goes through one path, whether a signal, a failed start
 * or the destructor asks for it. Activation and deactivation derive the same plist path from the
 * bundle identifier, which is how the second finds what the first wrote.
 */
#include "platform/netfilter/SystemExtension.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/launchd/Launchd.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "platform/workspace/Workspace.h"
#include "platform/proc/self/SelfExecutable.h"

namespace platform::netfilter {

namespace {

// Made at first use, so static initialisers of other files can register in any order, and not
// destroyed, so threads still running at exit can use it.
std::mutex& registryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ProviderFactory>& registry() {
  static auto* r = new std::map<std::string, ProviderFactory>;
  return *r;
}

Error extensionError(int64_t code, const std::string& text) {
  return Error::withDescription(kSystemExtensionErrorDomain, code, text);
}

// The system path of a file under the root (what the supervisor resolves under the root again).
std::string systemPathOf(const std::string& path) {
  // With root "/tmp/r/", "/tmp/r/Library/x" becomes "/Library/x"; passed on whole, it would get
  // the root a second time.
  std::string root = root::directory();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The slash after the prefix is required so that "/tmp/r2/x" does not count as lying under
  // "/tmp/r". A root of "/" leaves paths as they are.
  if (root.size() > 1 && path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size());
  return path;
}

}  // namespace

// Registering a name again replaces its earlier factory.
void registerProviderClass(const std::string& className, ProviderFactory factory) {
  std::lock_guard lock(registryMutex());
  registry()[className] = std::move(factory);
}

// For "/A/X.systemextension/Contents/MacOS/x" this gives "/A/X.systemextension"; it is empty when
// the executable's path cannot be found.
std::string mainBundlePath() {
  auto self = proc::selfExecutable();
  if (!self) return {};
  std::filesystem::path exe(*self);
  return exe.parent_path().parent_path().parent_path().string();
}

std::string networkExtensionValue(const std::string& bundlePath, const std::string& key) {
  auto bundle = workspace::Bundle::atPath(bundlePath);
  if (!bundle) return {};
  const Value& v = bundle->infoDictionary()["NetworkExtension"][key];
  return v.asString() ? *v.asString() : std::string();
}

Result<std::shared_ptr<SystemExtension>> SystemExtension::start(SystemExtensionOptions options) {
  if (options.bundlePath.empty()) options.bundlePath = mainBundlePath();
  auto bundle = workspace::Bundle::atPath(options.bundlePath);
  if (!bundle) return extensionError(kSystemExtensionErrorExtensionNotFound, "no extension bundle at " + options.bundlePath);
  const Value& classes = bundle->infoDictionary()["NetworkExtension"]["NEProviderClasses"];
  const std::string* className = classes["filter-data"].asString();
  if (!className) return extensionError(kSystemExtensionErrorValidationFailed, "the bundle names no filter-data provider");
  ProviderFactory factory;
  {
    // The factory is copied out under the lock and called after it is released, so a factory may
    // itself use the registry.
    std::lock_guard lock(registryMutex());
    auto it = registry().find(*className);
    if (it != registry().end()) factory = it->second;
  }
  if (!factory) return extensionError(kSystemExtensionErrorValidationFailed, "no provider class " + *className);
  std::shared_ptr<SystemExtension> ext(new SystemExtension);
  ext->engine_ = FilterEngine::create(factory(), std::move(options.engine));
  auto source = NetfilterFlowSource::start(ext->engine_, std::move(options.netfilter));
  // Returning here drops ext, whose destructor stops the engine while source_ is still null.
  if (!source) return source.error();
  ext->source_ = std::move(source.value());

  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
  };
  // Shared with the completion, which may arrive after a timeout has already returned from this
  // function.
  auto wait = std::make_shared<Wait>();
  ext->engine_->start([wait](std::optional<Error> error) {
    std::lock_guard lock(wait->mu);
    // The first completion decides; later ones are ignored.
    if (wait->done) return;
    wait->done = true;
    wait->error = std::move(error);
    wait->cv.notify_all();
  });
  // Locked after the engine's start call returns, so a completion made within that call does not
  // deadlock; the predicate then finds done already set.
  std::unique_lock lock(wait->mu);
  if (!wait->cv.wait_for(lock, options.startTimeout, [&] { return wait->done; })) {
    // Released before stopping, since a completion arriving meanwhile needs this mutex.
    lock.unlock();
    ext->stop(StopReason::ProviderFailed);
    return extensionError(kSystemExtensionErrorUnknown, "the filter provider did not finish starting");
  }
  if (wait->error) {
    Error e = *wait->error;
    lock.unlock();
    ext->stop(StopReason::ProviderFailed);
    return e;
  }
  return ext;
}

SystemExtension::~SystemExtension() { stop(StopReason::None); }

void SystemExtension::stop(StopReason reason) {
  {
    // The lock covers just the flag, not the waits below. A second caller therefore returns at
    // once, possibly while the first is still stopping.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (source_) source_->stop();
  if (engine_) {
    // Held by the callback as well, because it may run after the wait below has given up.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    engine_->stop(reason, [done, finished] {
      std::lock_guard lock(done->first);
      *finished = true;
      done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    // Waits at most five seconds, then carries on whether or not the engine has finished.
    done->second.wait_for(lock, std::chrono::seconds(5), [&] { return *finished; });
  }
}

void NEProvider::startSystemExtensionMode() {
  // Termination signals are taken by one thread (every thread started later inherits the mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must precede the start, which may create threads: one without this mask could take SIGTERM
  // with its default action and end the process before the rules are removed. sigwait also needs
  // the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto ext = SystemExtension::start();
  if (!ext) {
    AG_LOG_PLAIN("The filter extension did not start: %@", ext.error());
    std::_Exit(1);
  }
  // Kept on the heap for the life of the process, so no static destructor runs while the signal
  // thread uses it.
  static auto* running = new std::shared_ptr<SystemExtension>(std::move(ext.value()));
  // This function returns once the thread is detached, so the caller has to keep the process
  // alive.
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    AG_LOG_PLAIN("The filter extension stops (signal %d)", sig);
    (*running)->stop(StopReason::ProviderDisabled);
    // Ends the process without running static destructors or exit handlers while other threads may
    // still be active.
    std::_Exit(0);
  }).detach();
}

Result<ExtensionJob> jobForExtensionBundle(const std::string& bundlePath) {
  auto bundle = workspace::Bundle::atPath(bundlePath);
  if (!bundle) return extensionError(kSystemExtensionErrorExtensionNotFound, "no extension bundle at " + bundlePath);
  ExtensionJob job;
  job.label = bundle->bundleIdentifier();
  job.program = bundle->executablePath();
  job.machService = networkExtensionValue(bundlePath, "NEMachServiceName");
  // The label becomes a file name: "a/b" would put the plist in a subfolder "a" of LaunchDaemons.
  if (job.label.empty() || job.label.find('/') != std::string::npos || job.program.empty() || job.machService.empty())
    return extensionError(kSystemExtensionErrorValidationFailed, "the extension bundle's Info.plist is incomplete");
  return job;
}

Status activateSystemExtension(const std::string& bundlePath) {
  auto job = jobForExtensionBundle(bundlePath);
  if (!job) return job.error();
  std::string plistPath = root::path("/Library/LaunchDaemons/" + job->label + ".plist");
  Dictionary spec{
      {"Label", job->label},
      {"ProgramArguments", Array{Value(systemPathOf(job->program))}},
      {"RunAtLoad", true},
      {"KeepAlive", true},
      {"MachServices", Dictionary{{job->machService, true}}},
  };
  std::error_code ec;
  // The error is not examined here; if the folder is missing, the write below fails and reports
  // it.
  std::filesystem::create_directories(std::filesystem::path(plistPath).parent_path(), ec);
  if (auto w = plist::writeFile(plistPath, Value(spec), plist::Format::Xml); !w)
    return extensionError(kSystemExtensionErrorAuthorizationRequired, "cannot install the extension's job: " +
                                                                           w.error().localizedDescription());
  // The request names the plist, so the file has to be written first.
  auto reply = launchd::sendRequest({"load", "-w", systemPathOf(plistPath)});
  if (!reply) return extensionError(kSystemExtensionErrorUnknown, reply.error().localizedDescription());
  // An already loaded job counts as success, so activation can be repeated.
  if (reply->status != launchd::kOk && reply->status != launchd::kAlreadyLoaded)
    return extensionError(reply->status == launchd::kNotPermitted ? kSystemExtensionErrorAuthorizationRequired
                                                                  : kSystemExtensionErrorUnknown,
                          "launchctl load: " + reply->err);
  return {};
}

Status deactivateSystemExtension(const std::string& bundlePath) {
  // The label is read from the bundle, which must therefore still be in place when it is
  // deactivated.
  auto job = jobForExtensionBundle(bundlePath);
  if (!job) return job.error();
  std::string plistPath = root::path("/Library/LaunchDaemons/" + job->label + ".plist");
  auto reply = launchd::sendRequest({"unload", "-w", systemPathOf(plistPath)});
  if (!reply) return extensionError(kSystemExtensionErrorUnknown, reply.error().localizedDescription());
  // A job the supervisor does not know still has its plist removed. Any other failure returns
  // before the unlink, leaving the file for another attempt.
  if (reply->status != launchd::kOk && reply->status != launchd::kNoSuchJob)
    return extensionError(kSystemExtensionErrorUnknown, "launchctl unload: " + reply->err);
  ::unlink(plistPath.c_str());
  return {};
}

}  // namespace platform::netfilter
