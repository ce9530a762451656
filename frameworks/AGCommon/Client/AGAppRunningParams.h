// The application's running parameters: the start parameter, the launch word the application was
// started with ("AGMainAppRuningFastScan", "AGMainAppRuningFullScan", "AGMainAppRuningOpenWebWindow"),
// none when it was started without one.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* kAGMainAppRuningFastScan = "AGMainAppRuningFastScan";
inline constexpr const char* kAGMainAppRuningFullScan = "AGMainAppRuningFullScan";
inline constexpr const char* kAGMainAppRuningOpenWebWindow = "AGMainAppRuningOpenWebWindow";

class AGAppRunningParams {
 public:
  static AGAppRunningParams& sharedInstance();

  std::optional<std::string> startParamStr() const;
  void setStartParamStr(std::optional<std::string> value);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> startParam_;
};
