/*
 * Turns the configured gateway URLs and the address lists pushed by the back end into a ring of
 * endpoints, and picks the one the next request goes to. Stored lists flow from the defaults file
 * through resortIPList into IPList_, then through regenerateHTTPURLs into HTTPURLList_, and
 * switchToNextHTTPURL takes the current endpoint from there, so the three steps must run in that
 * order. Requests hand their outcome back, which feeds a failure count that drives the switching.
 * A second strand sends a periodic IPv4 report, started from the request path, from a push or from
 * a network change.
 */
#include "channel/Transport/ZULPelagonHostListManager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/ZULPelagonMainQueue.h"
#include "channel/Core/ZULPelagonPaths.h"
#include "channel/Messages/ZULPelagon_Quarn_MIpv4Report.h"
#include "channel/Transport/ZULPelagonIPListResultRequest.h"
#include "channel/Transport/ZULPelagonNetworkRequest.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MBase.h"
#include "components/DornComponents/Foundation/DornDispatch.h"
#include "components/DornComponents/Network/DornNetworkInfo.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/net/UrlSession/UrlError.h"

using platform::dispatch::Queue;

namespace {

// The two keys name alternative layouts of the stored list: a dictionary with the single entry
// kStandardCarrier, or one with an entry per carrier. Storing one layout removes the other, and
// resortIPList looks for this one first.
constexpr std::string_view kHIPListKey = "hipl";
constexpr std::string_view kIPListKey = "ipl";
constexpr std::string_view kStandardCarrier = "std";
constexpr std::string_view kCarriers[] = {"cm", "cu", "ct"};
constexpr double kIPv4ReportInterval = 300.0;
// Compared with ">", so it is the highest count that is still tolerated: a count of 4 keeps the
// endpoint and a count of 5 leaves it.
constexpr uint64_t kMaxErrorCount = 4;
// The interface a command asking for cellular access is bound to.
constexpr const char* kCellularInterface = "pdp_ip0";

platform::Array toArray(const std::vector<std::string>& list) {
  platform::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Tolerates a file with unexpected content: a value that is not an array gives an empty list, and
// elements that are not strings are skipped.
std::vector<std::string> stringsOf(const platform::Value& value) {
  std::vector<std::string> out;
  if (const platform::Array* a = value.asArray())
    for (const auto& v : *a)
      if (const std::string* s = v.asString()) out.push_back(*s);
  return out;
}

// An endpoint given as text: valid when it parses, and not over plain HTTP when that is refused.
std::optional<platform::net::Url> endpoint(const std::optional<std::string>& text, bool refusePlain) {
  if (!text || text->empty()) return std::nullopt;
  auto url = platform::net::Url::parse(*text);
  if (!url) return std::nullopt;
  if (url->scheme() != "https" && url->scheme() != "http") return std::nullopt;
  if (refusePlain && url->scheme() != "https") return std::nullopt;
  return url;
}

// "http://<ip>/", formed again from the host the first form parses to (so a port or a path in the
// pushed text is dropped).
std::optional<platform::net::Url> ipEndpoint(const std::string& ip) {
  auto first = platform::net::Url::parse("http://" + ip + "/");
  if (!first || first->host().empty()) return std::nullopt;
  const std::string& host = first->host();
  return platform::net::Url::parse("http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + "/");
}

// The limit of five digits is checked before the conversion, so std::stoi cannot overflow or meet
// a non-digit and throw. Leading zeros pass ("00080" is 80), while "0" and "65536" fail on the
// range.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// Checks the name label by label: 1 to 63 letters, digits or hyphens, with no hyphen at either
// end. A single label without dots is accepted.
bool validHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool allDigits = true;
  size_t start = 0;
  // The comparison must include name.size(): for "a." the second round starts at 2, the end of the
  // text, finds an empty label and refuses the name. With "<" a trailing dot would pass.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      allDigits = allDigits && digit;
    }
    start = end + 1;
  }
  return !allDigits;  // dotted numbers are an address or nothing
}

// inet_pton needs a terminated string, hence the copy of the view. The 16 bytes of the buffer hold
// the larger of the two families, IPv6.
bool validAddress(int family, std::string_view text) {
  unsigned char buffer[16];
  return text.size() < 64 && inet_pton(family, std::string(text).c_str(), buffer) == 1;
}

}  // namespace

// A pushed endpoint: a host name, an IPv4 address or an IPv6 address (bracketed when a port
// follows), with an optional port from 1 to 65535. Nothing else (no scheme, user, path or blank):
// the channel speaks plain HTTP to "http://<entry>/".
bool ZULPelagonHostListManager::isValidPushedEndpoint(std::string_view entry) {
  // In "[::1]:443" the closing bracket is at 4, so "::1" is checked as an address and ":443"
  // remains as the port part. After the bracket there may be nothing or a colon with a valid port;
  // "[::1]443" is refused.
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos || !validAddress(AF_INET6, entry.substr(1, close - 1))) return false;
    std::string_view rest = entry.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && validPort(rest.substr(1)));
  }
  // Two or more colons without brackets can only be a bare IPv6 address. No port is looked for,
  // because its colon could not be told from those of the address.
  if (std::count(entry.begin(), entry.end(), ':') > 1) return validAddress(AF_INET6, entry);
  std::string_view host = entry;
  if (const size_t colon = entry.find(':'); colon != std::string_view::npos) {
    if (!validPort(entry.substr(colon + 1))) return false;
    host = entry.substr(0, colon);
  }
  return validAddress(AF_INET, host) || validHostName(host);
}

namespace {

// Picks the errors after which trying the same endpoint again is pointless, so that the failure
// count is bypassed. Errors from other domains do not qualify, even when their code has the same
// number.
bool switchesAtOnce(const platform::Error& error) {
  if (error.domain != platform::net::kUrlErrorDomain) return false;
  switch (error.code) {
    case platform::net::kUrlErrorCannotConnectToHost:
    case platform::net::kUrlErrorCannotFindHost:
    case platform::net::kUrlErrorUnsupportedURL:
    case platform::net::kUrlErrorTimedOut:
    case platform::net::kUrlErrorBadURL:
    case -1006:  // DNS lookup failed
      return true;
    default:
      return false;
  }
}

}  // namespace

// The centre must already be owned by a shared_ptr: otherwise weak_from_this gives an empty
// reference, and the later lock() calls find no centre, hence no configured URLs and no push
// observers.
ZULPelagonHostListManager::ZULPelagonHostListManager(ZULPelagonCenter& center) : center_(center.weak_from_this()) {
  std::string path = hostListFilePath(center.dataIdentifier());
  if (!path.empty()) hostDefaults_ = std::make_unique<DornUserDefaults>(path);
}

// Construction is split in two because start() registers handlers through weak_from_this, which
// works only once a shared_ptr owns the manager. Calling start() from the constructor would give
// handlers that never reach it.
std::shared_ptr<ZULPelagonHostListManager> ZULPelagonHostListManager::initWithPelagonCenter(ZULPelagonCenter& center) {
  std::shared_ptr<ZULPelagonHostListManager> manager(new ZULPelagonHostListManager(center));
  manager->start();
  return manager;
}

// A token of 0 means that start() did not get as far as registering, so there is nothing to
// remove.
ZULPelagonHostListManager::~ZULPelagonHostListManager() {
  if (networkObservation_) platform::notify::NotificationCenter::defaultCenter().removeObserver(networkObservation_);
}

std::string ZULPelagonHostListManager::hostListFilePath(std::string_view dataIdentifier) {
  return ZULPelagonHomeDirectory() + "/Documents/.pelagoni" + std::string(dataIdentifier);
}

// The stored addresses are loaded before the URLs are built from them, and the endpoint is chosen
// before the observers are registered, so that a push finds a complete state to update.
void ZULPelagonHostListManager::start() {
  resortIPList();
  regenerateHTTPURLs();
  switchToNextHTTPURL();
  observeEventsForIPList();
  observeEventsForIPv4Report();
}

// --- transport for a send ----------------------------------------------------------------------------

std::shared_ptr<ZULPelagonNetworkRequesting> ZULPelagonHostListManager::generateNetworkRequestWithCmdSettings(
    const ZULOCPelagonCmdSettings* settings) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Must come before currentHTTPURL_ is read below. It also gives a manager without an endpoint
  // another chance to find one at each send.
  switchToNextHTTPURLIfNeeded();
  if (shouldReportIPv4()) reportIPv4(false);
  // Without an IPv4-only URL the command falls back to the current endpoint. The flag is then
  // false, so a failure of that request counts like one of ordinary traffic.
  const bool ipv4Only = settings && settings->requiresIPv4Only() && HTTPURL_IPv4_;
  auto request = ZULPelagonNetworkRequest::initWithURL(ipv4Only ? HTTPURL_IPv4_ : currentHTTPURL_);
  request->setUsesIPv4OnlyEndpoint(ipv4Only);
  if (auto center = center_.lock()) {
    request->setTimeOutSeconds(float(center->configuration().timeoutIntervalForRequest()));
    request->setNumberOfTimesToRetryOnTimeout(int64_t(center->configuration().HTTPRetryCountPerRequest()) + 1);
  }
  // Passed as a weak reference so that a request still in flight does not keep the manager alive.
  request->setHostListManager(weak_from_this());
  if (settings) {
    std::optional<std::string> interface = settings->networkInterfaceForRequest();
    // An interface named in the settings wins; the cellular one only fills the gap when the name
    // is absent or empty.
    if ((!interface || interface->empty()) && settings->requiresCellularAccess()) interface = kCellularInterface;
    request->setNetworkInterfaceForRequest(interface);
  }
  return request;
}

// Gives the host as it would stand in a URL, with the port only when the URL names one:
// "example.com:8443", or "[::1]" for an IPv6 host. The result is empty when no endpoint is chosen.
std::string ZULPelagonHostListManager::currentEndpointHost() const {
  if (!currentHTTPURL_ || currentHTTPURL_->host().empty()) return {};
  const Url& url = *currentHTTPURL_;
  std::string host = url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
  return url.port() ? host + ":" + std::to_string(*url.port()) : host;
}

void ZULPelagonHostListManager::networkRequestDidFinish(ZULPelagonNetworkRequest& request) {
  ZUL_ASSERT_MAIN_QUEUE();
  // Successes are not filtered by the IPv4-only flag. updateResult ignores them unless the URL is
  // that of the current endpoint, and then the endpoint has indeed answered.
  updateResult(true, request.URL());
}

void ZULPelagonHostListManager::networkRequestDidFailWithError(ZULPelagonNetworkRequest& request,
                                                               const platform::Error& error) {
  ZUL_ASSERT_MAIN_QUEUE();
  // A command sent to the IPv4-only endpoint says nothing about the endpoint of ordinary traffic.
  if (request.usesIPv4OnlyEndpoint()) return;
  if (switchesAtOnce(error)) {
    switchToNextHTTPURL();
    return;
  }
  // Being offline would fail on any endpoint, so counting it would only rotate through the list
  // without gain.
  if (error.domain == platform::net::kUrlErrorDomain && error.code == platform::net::kUrlErrorNotConnectedToInternet) return;
  if (error.domain == kZULPelagonNetworkRequestErrorDomain && error.code == -1) return;
  updateResult(false, request.URL());
}

// --- failover ----------------------------------------------------------------------------------------

void ZULPelagonHostListManager::switchToNextHTTPURL() {
  // An empty list is rebuilt before the search, so a URL configured after start() is picked up
  // here.
  regenerateHTTPURLsIfNeeded();
  // The new endpoint starts with a clean count. Without this the count would stay above the limit
  // and each later send would switch again.
  errorCount_ = 0;
  if (HTTPURLList_.empty()) {
    currentHTTPURL_.reset();
    return;
  }
  // With the list A, B, C, current B gives C, and current C wraps to A. With no current endpoint,
  // or one that a rebuild has dropped from the list, the choice starts at A. A list of one entry
  // keeps that entry.
  auto it = currentHTTPURL_ ? std::find(HTTPURLList_.begin(), HTTPURLList_.end(), *currentHTTPURL_) : HTTPURLList_.end();
  if (it == HTTPURLList_.end() || ++it == HTTPURLList_.end()) it = HTTPURLList_.begin();
  currentHTTPURL_ = *it;
}

void ZULPelagonHostListManager::switchToNextHTTPURLIfNeeded() {
  if (!currentHTTPURL_ || errorCount_ > kMaxErrorCount) switchToNextHTTPURL();
}

void ZULPelagonHostListManager::updateResult(bool success, const std::optional<Url>& url) {
  // Several requests can be in flight across a switch. A late result for the endpoint just left
  // must neither clear nor raise the count of its successor.
  if (!url || !currentHTTPURL_ || !(*url == *currentHTTPURL_)) return;
  if (success) {
    errorCount_ = 0;
  } else {
    ++errorCount_;
    // The fourth failure in a row makes the count 4, which is not above the limit; the fifth makes
    // it 5 and switches, which sets it back to 0. A success in between starts the run over.
    switchToNextHTTPURLIfNeeded();
  }
}

// Any network type other than Wi-Fi gives "cm", including no network at all. The type is read at
// the time of the call, so the order of a list already sorted does not follow a later network
// change.
std::string ZULPelagonHostListManager::preferredCarrierKey() const {
  return DornNetworkInfo::sharedInfo().currentNetworkType() == DornNetworkTypeWiFi ? "ct" : "cm";
}

void ZULPelagonHostListManager::resortIPList() {
  platform::Value stored = objectForKey(kHIPListKey);
  bool hip = stored.isDictionary();
  if (!hip) stored = objectForKey(kIPListKey);
  const platform::Dictionary* lists = stored.asDictionary();
  // With nothing stored, IPList_ keeps its present content rather than being emptied, so a caller
  // that wants it gone must clear it first, as _reloadHostList does.
  if (!lists || lists->empty()) return;
  std::vector<std::string> sorted;
  if (hip) {
    sorted = stringsOf((*lists)[kStandardCarrier]);
  } else {
    // The carriers in a fixed order, the preferred one in front.
    std::string preferred = preferredCarrierKey();
    // On Wi-Fi the order becomes "ct", "cm", "cu"; otherwise it is "cm", "cu", "ct". The loop
    // skips the preferred key so that its addresses are not added twice.
    sorted = stringsOf((*lists)[preferred]);
    for (std::string_view key : kCarriers) {
      if (key == preferred) continue;
      auto list = stringsOf((*lists)[key]);
      sorted.insert(sorted.end(), list.begin(), list.end());
    }
  }
  IPList_ = std::move(sorted);
}

// Rebuilds the endpoint list from the configuration and IPList_: configured URLs first, pushed
// addresses after them, so the latter are reached only by failover. When the centre is gone, the
// list holds the pushed addresses alone.
void ZULPelagonHostListManager::regenerateHTTPURLs() {
  auto center = center_.lock();
  bool refusePlain = center && center->configuration().requiresProtectedTraffic();
  std::optional<Url> main, ipv4;
  if (center) {
    main = endpoint(center->configuration().HTTPURL(), refusePlain);
    ipv4 = endpoint(center->configuration().HTTPURL_IPv4(), refusePlain);
  }
  std::vector<Url> list;
  if (main) list.push_back(*main);
  if (ipv4) list.push_back(*ipv4);
  if (!refusePlain) {
    for (const std::string& ip : IPList_)
      if (auto url = ipEndpoint(ip)) list.push_back(*url);
  }
  // If only the IPv4 URL is usable, it takes the place of the main one and HTTPURL_IPv4_ stays
  // empty. IPv4-only commands then go to the current endpoint, and no IPv4 reports are made.
  if (main) {
    HTTPURL_main_ = main;
    HTTPURL_IPv4_ = ipv4;
  } else {
    HTTPURL_main_ = ipv4;
    HTTPURL_IPv4_.reset();
  }
  // currentHTTPURL_ is left alone even if the new list no longer holds it; switchToNextHTTPURL
  // copes with that by starting from the front.
  HTTPURLList_ = std::move(list);
}

void ZULPelagonHostListManager::regenerateHTTPURLsIfNeeded() {
  if (HTTPURLList_.empty()) regenerateHTTPURLs();
}

// --- received IP lists -------------------------------------------------------------------------------

void ZULPelagonHostListManager::storeList(std::string_view key, platform::Dictionary list, std::string_view obsoleteKey) {
  // Replaces the stored list and brings the endpoint list up to date from it. The new value must
  // be in the defaults before resortIPList runs, because that method reads it back from there.
  ZUL_ASSERT_MAIN_QUEUE();
  errorCount_ = 0;
  setObject(platform::Value(std::move(list)), key);
  // Needed because resortIPList prefers the "hipl" entry: if an old one stayed, a newer "ipl" list
  // would be stored but never used.
  removeObjectForKey(obsoleteKey);
  synchronize();
  resortIPList();
  regenerateHTTPURLs();
}

// The entries are numbered across all the lists for the log: with two entries in the first list, a
// bad second entry of the next one is reported as 3. Empty lists pass, since there is no entry to
// refuse.
bool ZULPelagonHostListManager::acceptsPushedList(int64_t cmd, int32_t hash,
                                                  const std::vector<const std::vector<std::string>*>& lists) {
  size_t index = 0;
  for (const auto* list : lists) {
    for (const std::string& entry : *list) {
      if (!isValidPushedEndpoint(entry)) {
        AG_LOG("channel: the pushed host list %lld (hash %d) is refused: entry %zu is not a host or address with a "
               "port in range",
               (long long)cmd, int(hash), index);
        return false;
      }
      ++index;
    }
  }
  return true;
}

// Nothing is changed until the body has been decoded and all its entries checked, and the
// acknowledgement follows the storing. An empty list is accepted too: it is stored as an empty
// "std" array, which clears the pushed addresses.
void ZULPelagonHostListManager::updateHIPList(const std::optional<platform::Data>& data) {
  if (!data) return;
  ZUL_MBase::SCHIPList list;
  if (!ZULPelagonDeserializeVellObject(list, *data)) return;
  if (!acceptsPushedList(10155, list.hash, {&list.ips})) return;
  storeList(kHIPListKey, platform::Dictionary{{platform::Value(kStandardCarrier), toArray(list.ips)}}, kIPListKey);
  acknowledge(list.hash, true);
}

void ZULPelagonHostListManager::updateIPListV1(const std::optional<platform::Data>& data) {
  if (!data) return;
  ZUL_MBase::SCIPList list;
  if (!ZULPelagonDeserializeVellObject(list, *data)) return;
  if (!acceptsPushedList(10150, list.hash, {&list.cm, &list.cu, &list.ct})) return;
  // All three carriers are stored, whatever the current network, so that a later resort can put
  // another one in front.
  storeList(kIPListKey,
            platform::Dictionary{{platform::Value("cm"), toArray(list.cm)},
                                 {platform::Value("cu"), toArray(list.cu)},
                                 {platform::Value("ct"), toArray(list.ct)}},
            kHIPListKey);
  acknowledge(list.hash, false);
}

void ZULPelagonHostListManager::acknowledge(int32_t hash, bool isHIPList) {
  auto center = center_.lock();
  if (!center) return;
  auto request = std::make_shared<ZULPelagonIPListResultRequest>(center);
  request->sendAsynchronousWithIPListHash(hash, isHIPList);
}

void ZULPelagonHostListManager::observeEventsForIPList() {
  observePushForHIPList();
  observePushForIPListV1();
}

void ZULPelagonHostListManager::observePushForHIPList() { observeListPush(10155, &ZULPelagonHostListManager::updateHIPList); }

void ZULPelagonHostListManager::observePushForIPListV1() { observeListPush(10150, &ZULPelagonHostListManager::updateIPListV1); }

// Shared by both list pushes, which differ only in the command number and the method that takes
// the body. No message class is given, so the handler receives raw data and the update method
// decodes it.
void ZULPelagonHostListManager::observeListPush(int64_t cmd, void (ZULPelagonHostListManager::*update)(const std::optional<platform::Data>&)) {
  auto center = center_.lock();
  if (!center) return;
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->setDataType(0);
  settings->scSetCmdID(cmd, nullptr);
  std::weak_ptr<ZULPelagonHostListManager> weak = weak_from_this();
  center->observePushWithCmdSettings(
      settings, ZULOCPelagonObserver::DataHandler([weak, update](std::shared_ptr<ZULPelagonResponseHeaders>,
                                                                 std::optional<platform::Data> body) {
        // The weak reference makes a push that arrives after the manager is gone do nothing.
        if (auto self = weak.lock()) ((*self).*update)(body);
      }));
}

// --- IPv4 report -------------------------------------------------------------------------------------

bool ZULPelagonHostListManager::shouldReportIPv4() {
  // Tested first, so that without an IPv4-only endpoint a send does not trigger a report.
  if (!HTTPURL_IPv4_) return false;
  if (!lastTimeThatReportsIPv4_) return true;
  // The absolute difference covers a clock set back: if it now reads one hour before the last
  // report, the difference of 3600 is above 300 and a report is due. With a signed difference,
  // reports would stop until the clock caught up.
  return std::fabs(platform::Date::now().secondsSinceReferenceDate - lastTimeThatReportsIPv4_->secondsSinceReferenceDate) >
         kIPv4ReportInterval;
}

void ZULPelagonHostListManager::didReportIPv4() {
  lastTimeThatReportsIPv4_ = platform::Date::now();
}

// Clearing the time makes the next send report without waiting for the interval.
void ZULPelagonHostListManager::resetRecordsForIPv4Report() {
  lastTimeThatReportsIPv4_.reset();
}

// Does not ask shouldReportIPv4 itself, so a direct call reports whatever the time of the last
// one. Callers that want the interval kept must check first, as
// generateNetworkRequestWithCmdSettings does.
void ZULPelagonHostListManager::reportIPv4(bool now) {
  ZUL_ASSERT_MAIN_QUEUE();
  if (!HTTPURL_IPv4_) return;
  // The time is noted before the report goes out, so it marks the attempt and not the result. The
  // report is a command needing a request of its own; with the time already set, generating that
  // request does not start another report.
  didReportIPv4();
  if (now) {
    sendIPv4Report();
    return;
  }
  std::weak_ptr<ZULPelagonHostListManager> weak = weak_from_this();
  // Deferred because this path is entered while a request is being generated: the report is queued
  // behind that work instead of being issued in the middle of it.
  Queue::main().async([weak] {
    if (auto self = weak.lock()) self->sendIPv4Report();
  });
}

void ZULPelagonHostListManager::sendIPv4Report() {
  auto center = center_.lock();
  if (!center) return;
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->setDataType(0);
  settings->csSetCmdID(993, &ZULPelagon_Quarn_CSIPv4Report::vellClassInfo());
  settings->scSetCmdID(10993, &ZULPelagon_Quarn_SCIpv4Report::vellClassInfo());
  // Together with the check of HTTPURL_IPv4_ in reportIPv4, this steers the report to the
  // IPv4-only endpoint, where a failure leaves the endpoint of ordinary traffic alone.
  settings->setRequiresIPv4Only(true);
  settings->setMergesQueuedRequests(false);
  // The answer (the result and the client's IPv4 address) is not used.
  center->requestWithCmdSettings(settings, platform::ObjectRef(std::make_shared<ZULPelagon_Quarn_CSIPv4Report>()),
                                 ZULOCPelagonRequest::MessageCompletion([](platform::ObjectRef, std::optional<platform::Error>) {}));
}

void ZULPelagonHostListManager::observeEventsForIPv4Report() {
  observePushForIPv4Report();
  std::weak_ptr<ZULPelagonHostListManager> weak = weak_from_this();
  networkObservation_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(DornNetworkInfoDidChangeNotification), [weak](const platform::notify::Notification& n) {
        if (auto self = weak.lock()) self->IPv4Report_networkInfoDidChange(n);
      });
}

void ZULPelagonHostListManager::observePushForIPv4Report() {
  auto center = center_.lock();
  if (!center) return;
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->setDataType(0);
  settings->scSetCmdID(10171, &ZULPelagon_Quarn_SCIPv4ReportPush::vellClassInfo());
  std::weak_ptr<ZULPelagonHostListManager> weak = weak_from_this();
  center->observePushWithCmdSettings(
      settings, ZULOCPelagonObserver::ObjectHandler([weak](std::shared_ptr<ZULPelagonResponseHeaders>, platform::ObjectRef) {
        auto self = weak.lock();
        if (!self) return;
        // reportIPv4 sets the time again when it sends. The reset matters when there is no
        // IPv4-only endpoint: the time then stays cleared, and the first send after such an
        // endpoint appears makes the report.
        self->resetRecordsForIPv4Report();
        self->reportIPv4();
      }));
}

void ZULPelagonHostListManager::IPv4Report_networkInfoDidChange(const platform::notify::Notification& notification) {
  (void)notification;
  // Losing the network also raises this notification, and a report could not get out then.
  if (DornNetworkInfo::sharedInfo().currentNetworkType() == DornNetworkTypeNone) return;
  std::weak_ptr<ZULPelagonHostListManager> weak = weak_from_this();
  // The notification may come from any thread: the report is made on the main queue.
  dorn_dispatch_to_main_queue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->resetRecordsForIPv4Report();
    self->reportIPv4();
  });
}

// --- reload ------------------------------------------------------------------------------------------

void ZULPelagonHostListManager::_reloadHostList() {
  // Returns the manager to the state of a fresh start without stored lists. The observers
  // registered by start() stay in place and are not registered again.
  ZUL_ASSERT_MAIN_QUEUE();
  {
    errorCount_ = 0;
    // Has to be cleared by hand, since resortIPList leaves it untouched when the file holds no
    // list.
    IPList_.clear();
    HTTPURL_main_.reset();
    HTTPURL_IPv4_.reset();
    HTTPURLList_.clear();
    // With no current endpoint, the switch at the end takes the first entry of the rebuilt list
    // instead of the one after the old endpoint.
    currentHTTPURL_.reset();
    lastTimeThatReportsIPv4_.reset();
    if (hostDefaults_ && !hostDefaults_->filePath().empty()) {
      std::string path = hostDefaults_->filePath();
      // The old object must not write its values back over the new, empty file.
      hostDefaults_.reset();
      ::unlink(path.c_str());
      hostDefaults_ = std::make_unique<DornUserDefaults>(path);
    }
  }
  resortIPList();
  regenerateHTTPURLs();
  switchToNextHTTPURL();
}

// --- the stored lists ----------------------------------------------------------------------------------

platform::Value ZULPelagonHostListManager::objectForKey(std::string_view key) const {
  // Without a defaults object, reads give a null value or false and writes are dropped, so callers
  // need no check of their own.
  return hostDefaults_ ? hostDefaults_->objectForKey(key) : platform::Value();
}

bool ZULPelagonHostListManager::boolForKey(std::string_view key) const {
  return hostDefaults_ && hostDefaults_->boolForKey(key);
}

void ZULPelagonHostListManager::setObject(platform::Value value, std::string_view key) {
  if (hostDefaults_) hostDefaults_->setObject(std::move(value), key);
}

void ZULPelagonHostListManager::setBool(bool value, std::string_view key) {
  if (hostDefaults_) hostDefaults_->setBool(value, key);
}

void ZULPelagonHostListManager::removeObjectForKey(std::string_view key) {
  if (hostDefaults_) hostDefaults_->removeObjectForKey(key);
}

bool ZULPelagonHostListManager::synchronize() {
  return hostDefaults_ && hostDefaults_->synchronize();
}

// --- accessors -------------------------------------------------------------------------------------------

uint64_t ZULPelagonHostListManager::errorCount() const {
  return errorCount_;
}
// Returned by value, as are the URLs below, so a caller's copy stays intact when a push or a
// reload replaces the list.
std::vector<std::string> ZULPelagonHostListManager::IPList() const {
  return IPList_;
}
std::optional<platform::net::Url> ZULPelagonHostListManager::HTTPURL_main() const {
  return HTTPURL_main_;
}
std::optional<platform::net::Url> ZULPelagonHostListManager::HTTPURL_IPv4() const {
  return HTTPURL_IPv4_;
}
std::vector<platform::net::Url> ZULPelagonHostListManager::HTTPURLList() const {
  return HTTPURLList_;
}
std::optional<platform::net::Url> ZULPelagonHostListManager::currentHTTPURL() const {
  return currentHTTPURL_;
}
std::optional<platform::Date> ZULPelagonHostListManager::lastTimeThatReportsIPv4() const {
  return lastTimeThatReportsIPv4_;
}
