// The relay service and the privileged system actions. Only its start is in place so far: it
// registers nothing and answers nothing yet.
#pragma once

class AGXpcTransferService {
 public:
  static AGXpcTransferService& sharedInstance() {
    static AGXpcTransferService* instance = new AGXpcTransferService();
    return *instance;
  }
  void start() {}
};
