#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterDataProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterFlow.h"
#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterInterfaces.h"
#include "platform/netfilter/SystemExtension.h"

using namespace platform::netfilter;
using platform::Error;

namespace {

constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr int64_t kFileReadUnknownError = 256;
constexpr int64_t kFileReadNoPermissionError = 257;
constexpr int64_t kFileReadTooLargeError = 263;
constexpr int64_t kFileReadInapplicableStringEncodingError = 261;
constexpr size_t kMaxWhitelist = size_t(1) << 20;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    if (n == 2 && c < 0xc2) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += n;
  }
  return true;
}

Error readError(const std::string& path, int64_t code, const std::string& reason) {
  Error e = Error::withDescription(kCocoaErrorDomain, code,
                                   "The file \"" + std::string(kAGNetworkFilterWhitelistResource) +
                                       "\" couldn't be read: " + reason);
  e.userInfo.set(platform::Value("NSFilePath"), platform::Value(path));
  return e;
}

// The resource's text: none when the bundle has no such resource, an error when it cannot be read.
platform::Result<std::optional<std::string>> readWhitelist(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return readError(path, kFileReadUnknownError, std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return readError(path, errno == EACCES ? kFileReadNoPermissionError : kFileReadUnknownError, std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return readError(path, kFileReadUnknownError, "not a regular file");
  }
  if (uint64_t(st.st_size) > kMaxWhitelist) {
    ::close(fd);
    return readError(path, kFileReadTooLargeError, "too large");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return readError(path, kFileReadUnknownError, std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxWhitelist) {
      ::close(fd);
      return readError(path, kFileReadTooLargeError, "too large");
    }
  }
  ::close(fd);
  if (!validUtf8(text)) return readError(path, kFileReadInapplicableStringEncodingError, "not UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

}  // namespace

AGNetworkFilterDataProvider::AGNetworkFilterDataProvider()
    : AGNetworkFilterDataProvider(mainBundlePath(), AGNetworkFilterConnection::defaultConnection().shared_from_this()) {}

AGNetworkFilterDataProvider::AGNetworkFilterDataProvider(std::string bundlePath,
                                                         std::shared_ptr<AGNetworkFilterConnection> connection)
    : bundlePath_(std::move(bundlePath)), connection_(std::move(connection)) {}

const std::vector<std::string>& AGNetworkFilterDataProvider::builtInHosts() {
  // Five hosts of the platform vendor (its application store, its media store, its main web
  // domain and its two cloud-service domains) and the maker's internal domain.
  static const auto* hosts = new std::vector<std::string>{
      "apps.platform-vendor.example",  "media.platform-vendor.example", "platform-vendor.example",
      "cloud.platform-vendor.example", "cloud-content.platform-vendor.example", "intranet.veltrano.example",
  };
  return *hosts;
}

platform::Result<FilterSettings> AGNetworkFilterDataProvider::buildSettings() const {
  std::vector<std::string> hosts = builtInHosts();
  auto text = readWhitelist(bundlePath_ + "/Contents/Resources/" + kAGNetworkFilterWhitelistResource);
  if (!text) return text.error();
  if (text.value()) {
    const std::string& t = *text.value();
    size_t start = 0;
    for (;;) {
      size_t nl = t.find('\n', start);
      hosts.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  FilterSettings settings;
  for (auto& host : hosts) {
    if (host.empty()) continue;
    FilterRule rule;
    rule.networkRule.remoteEndpoint = {host, "0"};
    rule.networkRule.protocol = FlowProtocol::Any;
    rule.action = FilterAction::Allow;
    settings.rules.push_back(std::move(rule));
  }
  FilterRule udp;
  udp.networkRule.remoteEndpoint = {"", "0"};
  udp.networkRule.protocol = FlowProtocol::UDP;
  udp.action = FilterAction::Allow;
  settings.rules.push_back(std::move(udp));
  settings.defaultAction = FilterAction::FilterData;
  return settings;
}

void AGNetworkFilterDataProvider::startFilter(FilterCompletion completion) {
  auto settings = buildSettings();
  if (!settings) {
    if (completion) completion(settings.error());
    return;
  }
  apply(std::move(settings.value()), [completion](std::optional<Error> error) {
    if (completion) completion(std::move(error));
  });
}

void AGNetworkFilterDataProvider::stopFilter(StopReason, std::function<void()> completion) {
  if (completion) completion();
}

bool AGNetworkFilterDataProvider::_shouldSkipCompany(const std::optional<std::string>& company,
                                                     const std::optional<std::string>& product,
                                                     const std::optional<std::string>& team) {
  if (!company) return false;
  std::string c = lower(*company);
  if (c == "veltrano") return team && *team == kAGNetworkFilterTeamIdentifier;
  if (c == "apple")
    return team && *team == kAGPlatformVendorTeamIdentifier && (!product || lower(*product) != "safari");
  return false;
}

bool AGNetworkFilterDataProvider::shouldSkip(const FilterFlow& flow) {
  return _shouldSkipCompany(AGFlowCompanyName(flow), AGFlowProductName(flow), AGFlowTeamIdentifier(flow));
}

NewFlowVerdict AGNetworkFilterDataProvider::handleNewFlow(const FilterFlowRef& flow) {
  if (!flow || shouldSkip(*flow)) return NewFlowVerdict::allowVerdict();
  FilterFlowRef held = flow;
  std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  bool asked = connection_->commitFilterFlow(flow, [weak, held](bool drop) {
    if (auto self = weak.lock())
      self->resumeFlow(held, drop ? NewFlowVerdict::dropVerdict() : NewFlowVerdict::allowVerdict());
  });
  return asked ? NewFlowVerdict::pauseVerdict() : NewFlowVerdict::allowVerdict();
}

bool AGNetworkFilterDataProvider::answersNewFlowsAtOnce() const { return connection_ && connection_->canAskAtOnce(); }

DataVerdict AGNetworkFilterDataProvider::handleInboundData(const FilterFlowRef&, size_t, const platform::Data&) {
  return DataVerdict::allowVerdict();
}
DataVerdict AGNetworkFilterDataProvider::handleOutboundData(const FilterFlowRef&, size_t, const platform::Data&) {
  return DataVerdict::allowVerdict();
}
DataVerdict AGNetworkFilterDataProvider::handleInboundDataComplete(const FilterFlowRef&) {
  return DataVerdict::allowVerdict();
}
DataVerdict AGNetworkFilterDataProvider::handleOutboundDataComplete(const FilterFlowRef&) {
  return DataVerdict::allowVerdict();
}
