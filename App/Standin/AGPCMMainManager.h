// Placeholder of the parental-control manager until the monitor bridge is built: the two calls the
// start-up makes. initialize() reports the device information (reportDeviceInfo), which here only
// counts and logs.
#pragma once

class AGPCMMainManager {
 public:
  static AGPCMMainManager& sharedManager();
  void initialize();
  void reportDeviceInfo();
  int deviceInfoReports() const { return reports_; }

 private:
  int reports_ = 0;
};
