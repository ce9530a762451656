#include "Tools/AGMonitor/AGNetworkFilterExtension/AGNetworkFilterFlow.h"

#include <vector>

using platform::Value;
using platform::netfilter::FilterFlow;

namespace {

constexpr const char* kCompanyKey = "AGNetworkFilter.companyName";
constexpr const char* kProductKey = "AGNetworkFilter.productName";
constexpr const char* kTeamKey = "AGNetworkFilter.teamIdentifier";

std::vector<std::string> components(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

std::optional<std::string> cached(const FilterFlow& flow, const char* key) {
  auto lock = flow.lockAssociatedValues();
  Value v = flow.associatedValue(key);
  if (v.isNull()) {
    const std::string& identifier = flow.sourceAppIdentifier;
    if (identifier.empty()) return std::nullopt;
    auto parts = components(identifier);
    if (parts.size() <= 3) return std::nullopt;
    auto& f = const_cast<FilterFlow&>(flow);
    f.setAssociatedValue(kCompanyKey, Value(parts[2]));
    f.setAssociatedValue(kProductKey, Value(parts[3]));
    f.setAssociatedValue(kTeamKey, Value(parts[0]));
    v = flow.associatedValue(key);
  }
  const std::string* s = v.asString();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::optional<std::string> AGFlowCompanyName(const FilterFlow& flow) { return cached(flow, kCompanyKey); }
std::optional<std::string> AGFlowProductName(const FilterFlow& flow) { return cached(flow, kProductKey); }
std::optional<std::string> AGFlowTeamIdentifier(const FilterFlow& flow) { return cached(flow, kTeamKey); }
