// The monitor watchdog. Only its start is in place so far: the monitor is not watched yet.
#pragma once

class AGTimingTask {
 public:
  static AGTimingTask& sharedInstance() {
    static AGTimingTask* instance = new AGTimingTask();
    return *instance;
  }
  void start() {}
};
