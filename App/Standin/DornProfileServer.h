// Placeholder of the device-profile reporter until the secure channel is built: defaultServer and
// reportProfile, which returns at once (the real one queues its reports on its own queue).
#pragma once

class DornProfileServer {
 public:
  static DornProfileServer& defaultServer();
  void reportProfile();
  int reportCount() const { return reports_; }

 private:
  int reports_ = 0;
};
