/*
 * Takes one package through writing, sending and judging the answer. main() picks the path: a job
 * that persists waits for the store and goes on in persistCompletion(), one that only uploads
 * serialises and sends directly. The request's completion handler leads to answer(), which checks
 * the transport and the headers, and then to handleResponseData(), which stores what the service
 * sent back. Each path ends in finish(), and the job's file is deleted only through
 * uploadAccepted().
 */
#include "crashreport/logic/FNCCommonUploadLogic.h"

#include <unistd.h>

#include <future>
#include <string_view>
#include <utility>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCDiagnostics.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/store/FNCDataManager.h"

namespace fennic {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Value;
using platform::net::HttpUrlResponse;

namespace {

// The list of a package that has a list field ("vell_list"); nothing when it has none.
std::optional<size_t> listLength(const FNCVellObject& package) {
  // Three outcomes matter to main(): no value means the package has no list and is processed as
  // usual, 0 ends the job early, and a larger number is processed. A list field whose value is not
  // an array counts as 0.
  auto* v2 = dynamic_cast<const FNCVellObjectV2*>(&package);
  if (!v2) return std::nullopt;
  for (const auto& f : v2->vellPropsDescription().fields) {
    if (f.getter != "vell_list" || !f.property || !f.property->get) continue;
    Value list = f.property->get(package);
    const platform::Array* a = list.asArray();
    return a ? a->size() : 0;
  }
  return std::nullopt;
}

bool beginsWith(const std::optional<std::string>& s, std::string_view prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

std::string threadName() { return "thread " + std::to_string(gettid()); }
// On Linux the main thread's id equals the process id.
const char* isMainThread() { return gettid() == getpid() ? "YES" : "NO"; }

// The environment's own info goes before the shared one. With neither, the state is unknown, which
// answer() does not treat as unreachable, so the job keeps its retry flag.
unsigned reachabilityState(const FNCRequestEnvironment& env) {
  if (env.environmentInfo) return env.environmentInfo->reachabilityState();
  auto shared = FNCEnvironmentInfo::sharedInfo();
  return shared ? shared->reachabilityState() : FNCReachabilityStateUnknown;
}

}  // namespace

// Gives for example "(none)" for null, or the class name followed by " of 3" for a package with
// three list entries.
std::string FNCPackageSummary(const FNCVellObject* package) {
  if (!package) return "(none)";
  std::string s = package->className();
  if (auto n = listLength(*package)) s += " of " + std::to_string(*n);
  return s;
}

FNCCommonUploadLogic::FNCCommonUploadLogic(FNCRequestEnvironment env) : env_(env) {}

std::string FNCCommonUploadLogic::requestUrlString() const { return FNCConstants::defaultTLSRequestUrl(); }

void FNCCommonUploadLogic::cancel() {
  {
    // setError() takes this same lock again, which works only because it is recursive. The job is
    // not finished here: main() does that when its turn comes, and the error set here stays with
    // it.
    std::lock_guard g(lock());
    if (!isExecuting() && !isCancelled()) {
      markCancelled();
      setError(errorWithDescription("Canceled before execution"));
    }
  }
  FNC_LOG_DEBUG("[Fennic][Debug] CANCEL: %@", description());
}

void FNCCommonUploadLogic::finishWithError(const std::string& text) {
  // The error goes in first, because finish() runs the completion block and the observer, which
  // may read it.
  setError(errorWithDescription(text));
  finish();
}

void FNCCommonUploadLogic::main() {
  // The request's handler holds the job only weakly and the finish observer may drop the last
  // outside reference, so this pointer keeps the members valid while main() runs. The job must
  // already be owned by a shared_ptr, or shared_from_this() throws.
  auto self = std::static_pointer_cast<FNCCommonUploadLogic>(shared_from_this());  // alive until the end
  FNC_LOG_DEBUG("[Fennic][Debug] BEGIN: %@ %@ isMainThread: %@", description(), threadName(), isMainThread());
  // A cancelled job must still call finish(), as nothing else tells the observer that it is over.
  if (isCancelled()) {
    FNC_LOG_DEBUG("[Fennic][Debug] BEGIN failed: %@ %@ isMainThread: %@", description(), threadName(), isMainThread());
    finish();
    return;
  }
  setExecuting(true);
  std::shared_ptr<FNCVellObjectV2> model = vellModel();
  FNC_LOG_DEBUG("[Fennic][Debug] executeModel %@", FNCPackageSummary(model.get()));
  if (!model) {
    // Retry is switched off before finishing, so that whoever is told of the end already sees the
    // final flag.
    setShouldRetry(false);
    finishWithError("no model to excute");
    return;
  }
  // Only a list that exists and is empty ends the job here, and it does so without an error. A
  // package without a list field goes on.
  if (auto n = listLength(*model); n && *n == 0) {
    setShouldRetry(false);
    finish();
    return;
  }
  FNC_LOG_DEBUG("[Fennic][Debug] start excute %@ with Model:%@", description(), FNCPackageSummary(model.get()));
  if (shouldPersist()) {
    std::shared_ptr<FNCVellObjectV2> written = persistModel();
    // Only the file gets the larger model; the upload below is still built from the package
    // itself.
    if (!written) written = model;
    // The write runs on the store's persistence queue; the rest of the job goes on here once it
    // is done, so the persistence queue is never held by an upload (an emergency job beside a slow
    // upload writes its own file at once).
    auto persisted = std::make_shared<std::promise<std::pair<std::optional<std::string>, bool>>>();
    // The promise is shared because a std::function must be copyable and a promise is not. The
    // store has to call back exactly once: without a call get() waits forever, and a second
    // set_value() would throw.
    auto outcome = persisted->get_future();
    env_.theStore().persistObj(Value(platform::ObjectRef(written)), persistType(), false,
                               [persisted](const std::optional<std::string>& name, bool ok) {
                                 persisted->set_value({name, ok});
                               });
    auto [name, ok] = outcome.get();
    persistCompletion(name, ok, model);
    return;
  }
  // Reached only by jobs that do not persist. This path alone passes requestReservedInfo() to the
  // serialiser.
  if (shouldUpload()) {
    requestData_ = FNCVellSerializer::dataWithVELLObject(model.get(), requestReservedInfo(), env_);
    if (!requestData_) {
      finishWithError("VellSerializer error nil data");
      return;
    }
    FNC_LOG_DEBUG("[Fennic][Debug] start request");
    // No finish() follows, because answer() ends the job when the exchange is over.
    httpRequest()->send();
    return;
  }
  finish();
}

void FNCCommonUploadLogic::persistCompletion(const std::optional<std::string>& fileName, bool success,
                                             const std::shared_ptr<FNCVellObjectV2>& model) {
  // Success needs both the flag and a non-empty name, since the name is what gets stored for
  // finding the file again.
  if (!fileName || fileName->empty() || !success) {
    finishWithError("persist file error");
    persistentSuccessed(false);
    return;
  }
  // Stored before the upload starts, because deleteJobFile() finds the file by this key once the
  // service accepts it.
  env_.theStore().persistValue(Value(*fileName), persistFileKey());
  persistentSuccessed(true);
  // A job that only persists ends here without an error and leaves its file in place.
  if (!shouldUpload()) {
    FNC_LOG_DEBUG("[Fennic][Debug] success excute persist %@ with Model:%@", description(), FNCPackageSummary(model.get()));
    finish();
    return;
  }
  requestData_ = FNCVellSerializer::dataWithVELLObject(model.get(), env_);
  // The file written above stays, as only an accepted upload deletes it.
  if (!requestData_) {
    finishWithError("VellSerializer error nil data");
    return;
  }
  httpRequest()->send();
}

std::shared_ptr<FNCHttpRequest> FNCCommonUploadLogic::httpRequest() {
  // The lock makes concurrent callers share one request and one "aid". The first call moves
  // requestData_ into the request, so the bytes must be set before it; afterwards requestData() is
  // empty. The address and header hooks run with the lock held.
  std::lock_guard g(lock());
  if (!httpRequest_) {
    std::string address = requestUrlString() + "?aid=" + FNCHelper::generateUUID();
    FNC_LOG_DEBUG("[Fennic][Debug] start request to: %@", address);
    // The request bytes go into the request, and with it into the exchange, without a copy.
    httpRequest_ = FNCHttpRequest::initWithUrlString(Value(address), std::exchange(requestData_, std::nullopt), Value(httpHeaderField()),
                                                     compeletionHandler());
  }
  return httpRequest_;
}

FNCHttpRequest::CompletionBlock FNCCommonUploadLogic::compeletionHandler() {
  // The job owns the request, so a strong pointer in its handler could form a cycle that keeps
  // both alive. If the job is gone when the answer comes, the answer is logged and dropped.
  std::weak_ptr<FNCAbstractLogic> weak = weak_from_this();
  return [weak](const std::optional<Data>& data, const std::optional<HttpUrlResponse>& response,
                const std::optional<Error>& error) {
    FNC_LOG_DEBUG("[Fennic][Debug] response: %@, %@ bytes", response ? response->statusCode() : 0,
                  data ? data->size() : 0);
    if (auto job = std::static_pointer_cast<FNCCommonUploadLogic>(weak.lock())) job->answer(data, response, error);
  };
}

void FNCCommonUploadLogic::answer(const std::optional<Data>& data, const std::optional<HttpUrlResponse>& response,
                                  const std::optional<Error>& error) {
  if (error) {
    // Other transport errors leave the retry flag as it was.
    if (reachabilityState(env_) == FNCReachabilityStateNotReachable) setShouldRetry(false);
    setError(error);
    finish();
    return;
  }
  // Null covers both a missing response and a missing header, so past the next check the response
  // can be dereferenced.
  const std::string* ident = response ? response->allHeaderFields().find("Fennic-Version") : nullptr;
  if (!ident) {
    finishWithError("Response Data invalid : empty server identifier");
    return;
  }
  // "fennic/2" gives "fennic" and passes. Without a slash, find() returns npos and the whole value
  // is compared, so a plain "fennic" passes too, while "Fennic/2" fails because case counts.
  if (ident->substr(0, ident->find('/')) != "fennic") {
    finishWithError("Response Data invalid : invalid server identifier name");
    return;
  }
  const size_t length = data ? data->size() : 0;
  // This has to come before the length check, which would refuse an empty body. The status code
  // plays no part in this kind of acceptance.
  const std::string* nstat = response->allHeaderFields().find("nstat");
  if (nstat && *nstat == "7" && length == 0) {
    reportSuccessed(true);
    uploadAccepted();
    finish();
    return;
  }
  // A body cut short is refused: with 120 bytes announced and 90 received the lengths differ. At
  // least 4 bytes are needed, which also guarantees that data is set when it is dereferenced
  // below.
  if (response->statusCode() != 200 || response->expectedContentLength() != int64_t(length) || length <= 3) {
    finishWithError("Response Data invalid");
    return;
  }
  handleResponseData(*data);
}

void FNCCommonUploadLogic::deleteJobFile() {
  env_.theStore().deleteFileWithKey(persistFileKey(), persistType(), false);
}

void FNCCommonUploadLogic::handleResponseData(const Data& body) {
  auto response = FNCVellSerializer::responsePkgWithData(body);
  if (!response) {
    // Told before the job ends: whoever waits for the end finds the outcome told.
    reportSuccessed(false);
    finishWithError("Error While Parsing ResponseData");
    return;
  }
  FNC_LOG_DEBUG("------ ResponsePkg ------\n%@\n------ ResponsePkg ------", response->description());
  // Everything up to the result check is stored even when the service then refuses the package.
  // Empty fields are skipped, so earlier stored values survive.
  FNCDataManager& store = env_.theStore();
  if (response->gatewayIp && !response->gatewayIp->empty())
    store.persistValue(Value(*response->gatewayIp), std::string(FNCPersistentGatewayIP));
  // Server time minus local time: 1000 against 940 stores 60, and a device clock that is ahead
  // gives a negative number.
  store.persistValue(Value(int64_t(response->serverTime - FNCHelper::currentTimeStamp())),
                     std::string(FNCPersistentTimeDelta));
  if (response->status && !response->status->empty())
    store.persistValue(Value(*response->status), std::string(FNCPersistentResponseMessage));

  if (response->cmd == FNCStrategyResponseCMD && response->sBuffer && !response->sBuffer->empty()) {
    auto strategy = FNCVellSerializer::strategyWithData(Value(*response->sBuffer), true);
    FNC_LOG_DEBUG("[Fennic][Debug] strategy: %@", strategy ? strategy->description() : std::string("(refused)"));
    // A strategy that cannot be read changes nothing in the store, and the job's outcome still
    // depends on the result alone.
    if (strategy) {
      // Storing tells the key's subscribers at once, on this thread (the SDK manager re-applies the
      // modules).
      store.saveValue(Value(platform::ObjectRef(strategy)), Value(std::string(FNCPersistentStrategy)), true,
                      [](const std::optional<Error>&) { FNC_LOG_DEBUG("[Fennic][Info] Processed remote strategy"); });
      // Written after the strategy itself, so subscribers told by saveValue() still find the
      // earlier time and addresses under these keys. httpHeaderField() sends this time back with
      // later requests.
      store.persistValue(Value(int64_t(strategy->strategylastUpdateTime)), std::string(FNCPersistentStrategyUpdateTime));
      // Each address is stored only if it has the scheme its key stands for; otherwise the earlier
      // one stays.
      if (beginsWith(strategy->url, "http:")) store.persistValue(Value(*strategy->url), std::string(FNCPersistentHTTPURL));
      if (beginsWith(strategy->httpsUrl, "https:"))
        store.persistValue(Value(*strategy->httpsUrl), std::string(FNCPersistentTLSURL));
      if (beginsWith(strategy->expUrl, "http:"))
        store.persistValue(Value(*strategy->expUrl), std::string(FNCPersistentCrashHTTPURL));
      if (beginsWith(strategy->httpsExpUrl, "https:")) {
        FNC_LOG_DEBUG("[Fennic][Debug] httpsExpUrl: %@", *strategy->httpsExpUrl);
        store.persistValue(Value(*strategy->httpsExpUrl), std::string(FNCPersistentCrashTLSURL));
      }
      store.persistValue(Value(int32_t(strategy->eventRecordCount)), std::string(FNCPersistentEventRecordCount));
      store.persistValue(Value(int32_t(strategy->eventTimeInterval)), std::string(FNCPersistentEventTimeInterval));
    }
  }
  if (response->oskel && !response->oskel->empty()) env_.theDevice().setOSKEL(*response->oskel);
  // Any result but 0 skips uploadAccepted(), so the file is kept, and the number goes into the
  // error text. In both branches the outcome is reported before finish().
  if (response->result != 0) {
    reportSuccessed(false);
    setError(errorWithDescription(platform::log::format("server response result not valid %@", int(response->result))));
  } else {
    FNC_LOG_DEBUG("[Fennic][Debug] success excute persist & upload %@", description());
    reportSuccessed(true);
    uploadAccepted();
  }
  finish();
}

Dictionary FNCCommonUploadLogic::httpHeaderField() {
  FNCDataManager& store = env_.theStore();
  FNCBundle& bundle = env_.theBundle();
  FNCDevice& device = env_.theDevice();
  // Until a strategy has been stored there is no number under this key, and the header field is
  // sent as "0".
  Value time = store.fetchValueForKey(std::string(FNCPersistentStrategyUpdateTime));
  return Dictionary{
      {"platformId", "4"},
      {"prodId", store.fetchStringForKey(std::string(FNCTemporaryValueAppId))},
      {"cmd", vellCMDString()},
      {"appVer", bundle.fullBundleVersion()},
      {"bundleId", bundle.bundleIdentifier()},
      {"sdkVer", FNCSDKManager::sdkVersion()},
      {"model", device.hardwareModel()},
      {"os", device.fullSystemVersion()},
      {"strategylastUpdateTime", time.isNumber() ? std::to_string(time.int64Value()) : std::string("0")},
  };
}

}  // namespace fennic
