/*
 * Asks the configured address for the newest application or engine version and turns the outcome
 * into one callback. Both public requests go through query(), which builds the address, starts the
 * request and sends the answer's body through responseFromBody(). A running request is kept alive
 * by running_, which mu_ guards, until its completion or failure block removes it.
 */
#include "frameworks/AGCommon/Client/AGHttpRequestManager.h"

#include "components/DornComponents/Http/DornHttpRequest.h"
#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "frameworks/AGCommon/Client/AGUpdateManager.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"

using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

Error withShowMsg(const Error& e) {
  // Works on a copy and overwrites any "showMsg" already there, so a transfer error keeps its own
  // domain and code.
  Error out = e;
  out.userInfo.set(Value("showMsg"), Value(std::string()));
  return out;
}

Error error(int64_t code, const std::string& description) {
  return withShowMsg(Error::withDescription(AGHttpRequestManager::kErrorDomain, code, description));
}

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char is outside what isalnum accepts and would give a
  // wrong index into hex. '+' is 0x2B, so "1.0+2" becomes "1.0%2B2".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

}  // namespace

AGHttpRequestManager& AGHttpRequestManager::sharedManager() {
  // Never deleted, because the blocks made in query() capture this and may still run while the
  // process exits.
  static AGHttpRequestManager* instance = new AGHttpRequestManager();
  return *instance;
}

std::string AGHttpRequestManager::versionQueryAddress() {
  Value state(agstate::read(agstate::deviceStatePath()));
  if (const std::string* url = state["Update"]["versionQueryUrl"].asString(); url && !url->empty()) return *url;
  return {};
}

platform::Result<Dictionary> AGHttpRequestManager::responseFromBody(const platform::Data& body) {
  // Checked before decoding, so an oversized body never reaches the parser; a body of exactly
  // kMaxResponseBytes passes.
  if (body.size() > kMaxResponseBytes) return error(kErrorBadAnswer, "the answer is too large");
  auto value = platform::plist::decode(body);
  if (!value) return error(kErrorBadAnswer, "the answer is no property list: " + value.error().description());
  const Dictionary* dict = value.value().asDictionary();
  if (!dict) return error(kErrorBadAnswer, "the answer is no dictionary");
  return *dict;
}

void AGHttpRequestManager::requestAppUpdateVersionInfoWithCallBack(Callback callback) {
  query("app", AGUpdateManager::sharedManager().curVersionStr(), std::move(callback));
}

void AGHttpRequestManager::requestSorvUpdateVersionInfoWithCallBack(Callback callback) {
  query("sorv", AGSorvUpdateManager::sharedManager().curVersionStr(), std::move(callback));
}

void AGHttpRequestManager::query(const std::string& kind, const std::string& version, Callback callback) {
  std::string address = versionQueryAddress();
  if (address.empty()) {
    // This failure and the next call back before query() returns, so a caller must not hold a lock
    // that its callback also takes.
    callback(std::nullopt, error(kErrorNotConfigured, "no version query address is configured"));
    return;
  }
  // An address with a query of its own is extended with '&': "/v?a=1" becomes
  // "/v?a=1&kind=app&version=1.0.0".
  auto url = platform::net::Url::parse(address + (address.find('?') == std::string::npos ? "?" : "&") + "kind=" + kind +
                                       "&version=" + percentEncoded(version));
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    callback(std::nullopt, error(kErrorBadAddress, "the version query address is not an http(s) address"));
    return;
  }
  auto request = DornHttpRequest::requestWithURL(*url);
  request->setTimeOutSeconds(kTimeoutSeconds);
  // The blocks are stored in the request, so a strong pointer in them would make the request own
  // itself.
  std::weak_ptr<DornHttpRequest> weak = request;
  auto finish = [this, weak, callback](bool transferred) {
    auto r = weak.lock();
    if (!r) return;
    {
      // The lock ends before the callback runs, since mu_ is not recursive and the callback may
      // start another query. The local r keeps the request alive after it leaves the set.
      std::lock_guard lock(mu_);
      running_.erase(r);
    }
    if (!transferred) {
      callback(std::nullopt, withShowMsg(r->error().value_or(error(kErrorBadAnswer, "the query failed"))));
    } else if (r->responseStatusCode() != 200) {
      callback(std::nullopt, error(r->responseStatusCode(), platform::log::format("the query was answered with %d", r->responseStatusCode())));
    } else {
      auto response = responseFromBody(r->responseData().value_or(platform::Data{}));
      if (response) callback(response.value(), std::nullopt);
      else callback(std::nullopt, response.error());
    }
  };
  request->setCompletionBlock([finish] { finish(true); });
  request->setFailedBlock([finish] { finish(false); });
  {
    // Must come before the start: a request that finished first would find nothing to erase and
    // then stay in the set for good.
    std::lock_guard lock(mu_);
    running_.insert(request);
  }
  request->startAsynchronous();
}
