// Real-time protection. Only its start and stop are in place so far: nothing is watched yet.
#pragma once

class FileMonitorService {
 public:
  static FileMonitorService& sharedInstance() {
    static FileMonitorService* instance = new FileMonitorService();
    return *instance;
  }
  bool start() { return true; }
  void stop() {}
};
