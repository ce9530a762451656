// The description of one command: client command id with the class of its request message,
// server command id (the reply, normally the client id + 10000, or a push id) with the class of
// its response message, an optional command name, the data type, a time-out and routing flags.
//
// Message classes are classes of the tagged message runtime, of either naming; a response class
// must be a message class (it answers fromData). A plain value made for one command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "components/Uvex/CocoaVELL/VellClass.h"

class ZULOCPelagonCmdSettings {
 public:
  // A new instance.
  static std::shared_ptr<ZULOCPelagonCmdSettings> settings() { return std::make_shared<ZULOCPelagonCmdSettings>(); }

  void csSetCmdID(int64_t cmdID, const vell::ClassInfo* objectClass) {
    csCmdID_ = cmdID;
    csObjectClass_ = objectClass;
  }
  void scSetCmdID(int64_t cmdID, const vell::ClassInfo* objectClass) {
    scCmdID_ = cmdID;
    scObjectClass_ = objectClass;
  }
  int64_t csCmdID() const { return csCmdID_; }
  const vell::ClassInfo* csObjectClass() const { return csObjectClass_; }
  int64_t scCmdID() const { return scCmdID_; }
  const vell::ClassInfo* scObjectClass() const { return scObjectClass_; }

  bool requiresCellularAccess() const { return requiresCellularAccess_; }
  void setRequiresCellularAccess(bool v) { requiresCellularAccess_ = v; }
  // False while requiresCellularAccess is set, otherwise the merge flag.
  bool mergesQueuedRequests() const { return !requiresCellularAccess_ && mergesQueuedRequests_; }
  void setMergesQueuedRequests(bool v) { mergesQueuedRequests_ = v; }
  bool requiresIPv4Only() const { return requiresIPv4Only_; }
  void setRequiresIPv4Only(bool v) { requiresIPv4Only_ = v; }
  const std::optional<std::string>& cmd() const { return cmd_; }
  void setCmd(std::optional<std::string> v) { cmd_ = std::move(v); }
  int64_t dataType() const { return dataType_; }
  void setDataType(int64_t v) { dataType_ = v; }
  // Seconds; 0: no time-out (of the object request, not of the HTTP request).
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double v) { timeoutIntervalForRequest_ = v; }
  const std::optional<std::string>& networkInterfaceForRequest() const { return networkInterfaceForRequest_; }
  void setNetworkInterfaceForRequest(std::optional<std::string> v) { networkInterfaceForRequest_ = std::move(v); }

 private:
  bool requiresCellularAccess_ = false;
  bool mergesQueuedRequests_ = true;
  bool requiresIPv4Only_ = false;
  std::optional<std::string> cmd_;
  int64_t csCmdID_ = 0;
  const vell::ClassInfo* csObjectClass_ = nullptr;
  int64_t scCmdID_ = 0;
  const vell::ClassInfo* scObjectClass_ = nullptr;
  int64_t dataType_ = 0;
  double timeoutIntervalForRequest_ = 0;
  std::optional<std::string> networkInterfaceForRequest_;
};
