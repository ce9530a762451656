// Running a program as a content-filter system extension (the extension's side), and activating
// one (the side of the program that ships it).
//
// The extension bundle ("<identifier>.systemextension", laid out like an application bundle)
// names in its Info.plist, under "NetworkExtension": "NEMachServiceName" (the service it listens
// on) and "NEProviderClasses" -> {"filter-data": <class name>} (the filter-data provider the
// machinery makes; the program registers that class with registerProviderClass before it starts).
//
// SystemExtension::start (NEProvider::startSystemExtensionMode in a program's main): makes the
// provider, the engine and the flow source (the netfilter queue), calls the provider's
// startFilter and waits for its completion; a start that fails undoes everything it installed.
// From then on SIGTERM and SIGINT stop the filter (the rules are removed) and end the process.
//
// Activation (activateSystemExtension, the shipping program's request) makes the bundle a job of
// the service supervisor (aglaunchd): a job plist "<R>/Library/LaunchDaemons/<identifier>.plist"
// runs the bundle's executable at load, keeps it alive and owns its Mach service, and is loaded
// with launchctl load -w; deactivation unloads it and removes the plist. Only root may do either
// (the supervisor refuses others), as the system asks an administrator's approval.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/netfilter/FilterEngine.h"
#include "platform/netfilter/NetfilterFlowSource.h"

namespace platform::netfilter {

inline constexpr const char* kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
enum : int64_t {
  kSystemExtensionErrorUnknown = 1,
  kSystemExtensionErrorMissingEntitlement = 2,
  kSystemExtensionErrorExtensionNotFound = 4,
  kSystemExtensionErrorCodeSignatureInvalid = 8,
  kSystemExtensionErrorValidationFailed = 9,
  kSystemExtensionErrorRequestCanceled = 11,
  kSystemExtensionErrorAuthorizationRequired = 13,
};

using ProviderFactory = std::function<std::shared_ptr<FilterDataProvider>()>;
void registerProviderClass(const std::string& className, ProviderFactory factory);

// The bundle of the running program (three folders above its executable).
std::string mainBundlePath();
// "NetworkExtension" -> key of a bundle's Info.plist, or empty.
std::string networkExtensionValue(const std::string& bundlePath, const std::string& key);

struct SystemExtensionOptions {
  std::string bundlePath;  // empty: mainBundlePath()
  FilterEngineOptions engine;
  NetfilterOptions netfilter;
  // How long startFilter may take before the start counts as failed.
  std::chrono::seconds startTimeout{60};
};

class SystemExtension {
 public:
  static Result<std::shared_ptr<SystemExtension>> start(SystemExtensionOptions options = {});
  ~SystemExtension();

  // Removes the rules, lets held flows pass and stops the provider. Idempotent.
  void stop(StopReason reason);
  const std::shared_ptr<FilterEngine>& engine() const { return engine_; }
  NetfilterFlowSource* source() const { return source_.get(); }

 private:
  SystemExtension() = default;
  std::shared_ptr<FilterEngine> engine_;
  std::unique_ptr<NetfilterFlowSource> source_;
  std::mutex mu_;
  bool stopped_ = false;
};

class NEProvider {
 public:
  // Starts the running program as its bundle's filter extension; logs the error and ends the
  // process (status 1) when that fails.
  static void startSystemExtensionMode();
};

struct ExtensionJob {
  std::string label;        // the bundle identifier
  std::string program;      // the bundle's executable
  std::string machService;  // "NEMachServiceName"
};
Result<ExtensionJob> jobForExtensionBundle(const std::string& bundlePath);
Status activateSystemExtension(const std::string& bundlePath);
Status deactivateSystemExtension(const std::string& bundlePath);

}  // namespace platform::netfilter
