// The back end's version queries: the newest published application ("MacVersionInfo") and engine
// ("VirVersionInfo"), through the HTTP request engine (components/DornComponents/Http).
//
// The query address is a setting: the device state file's "Update" → "versionQueryUrl"
// (AGSharedState.h); without one nothing is asked (kErrorNotConfigured, and no host is looked up),
// and only http and https addresses are used. A
// query is a GET of "<address>?kind=app|sorv&version=<installed version>"; the answer is a property
// list (XML or binary, at most kMaxResponseBytes) whose top level is the response dictionary:
//   {"data": {"MacVersionInfo": {"StableVersionString", "StableVersionDownloadUrl", "StableDescription"}}}
//   {"data": {"VirVersionInfo": {"VirVersion", "VirDownloadUrl"}}}
// Each query calls back once, with the dictionary or an error (domain kErrorDomain: the HTTP status
// for an answer other than 200, kErrorBadAnswer for a body that is no dictionary, kErrorBadAddress,
// kErrorNotConfigured;
// transfer errors keep their own domain). Every error carries the user-information entry "showMsg"
// (empty: nothing to show the user).
//
// Callbacks run on the run loop of the thread that asked (the main thread in the application).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/value/Value.h"

class DornHttpRequest;


class AGHttpRequestManager {
 public:
  using Callback = std::function<void(const std::optional<platform::Dictionary>& response,
                                      const std::optional<platform::Error>& error)>;
  static constexpr const char* kErrorDomain = "AGHttpRequestErrorDomain";
  static constexpr int64_t kErrorBadAnswer = -1;
  static constexpr int64_t kErrorBadAddress = -2;
  static constexpr int64_t kErrorNotConfigured = -3;
  static constexpr size_t kMaxResponseBytes = 64 * 1024;
  static constexpr double kTimeoutSeconds = 15;

  static AGHttpRequestManager& sharedManager();

  void requestAppUpdateVersionInfoWithCallBack(Callback callback);
  void requestSorvUpdateVersionInfoWithCallBack(Callback callback);

  static std::string versionQueryAddress();
  // The response dictionary of an answer's body, or why it is none (for the decoder's tests).
  static platform::Result<platform::Dictionary> responseFromBody(const platform::Data& body);

 private:
  void query(const std::string& kind, const std::string& version, Callback callback);
  std::mutex mu_;
  std::set<std::shared_ptr<DornHttpRequest>> running_;
};
