// A facade for setting single profile items by key id; each setter hands its item to the profile
// server, which reports it when it is new or changed. Nothing in the system calls it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/HyloProfile/DornProfileServer.h"

inline constexpr int64_t kHyloProfileRemoteNotificationTokenKeyID = 10014;

class HyloProfileReporter {
 public:
  // On the given server, by default the process's.
  explicit HyloProfileReporter(std::shared_ptr<DornProfileServer> server = nullptr);
  static HyloProfileReporter& defaultReporter();

  void reportIfNeeded();
  // (The bool form takes only a bool, so that an integer never becomes one.)
  template <class B>
    requires std::same_as<B, bool>
  void updateProfileWithID(int64_t keyID, B boolValue) {
    updateBool(keyID, boolValue);
  }
  void updateProfileWithID(int64_t keyID, int64_t integerValue);
  // Nothing for an empty string or empty data.
  void updateProfileWithID(int64_t keyID, const std::string& stringValue);
  void updateProfileWithID(int64_t keyID, const platform::Data& dataValue);
  // A token becomes item 10014; an empty one reports item 10014 as gone.
  void updateRemoteNotificationToken(const std::string& token);

 private:
  DornProfileServer& server();
  void updateBool(int64_t keyID, bool value);
  std::shared_ptr<DornProfileServer> server_;
};
