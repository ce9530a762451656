// The application's local configuration: the enrolment code read at launch (pinCodeStr). It is kept
// in memory for the life of the process, never logged and never written to disk.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class AGLocalConfig {
 public:
  static AGLocalConfig& getInstance();

  std::optional<std::string> pinCodeStr() const;
  void setPinCodeStr(std::optional<std::string> code);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> pinCode_;
};
