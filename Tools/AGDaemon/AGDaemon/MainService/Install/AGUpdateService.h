// The update service. Only its start is in place so far: application and engine updates are not
// served yet (the update calls reach no handler and answer -1).
#pragma once

class AGUpdateService {
 public:
  static AGUpdateService& sharedInstance() {
    static AGUpdateService* instance = new AGUpdateService();
    return *instance;
  }
  void start() {}
};
