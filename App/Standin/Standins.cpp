/*
 * Counts and logs device-profile reports in one shared object.
 */
#include "App/Standin/DornProfileServer.h"
#include "platform/log/Log.h"

DornProfileServer& DornProfileServer::defaultServer() {
  // Never deleted, so it outlives static destruction.
  static DornProfileServer* server = new DornProfileServer();
  return *server;
}

void DornProfileServer::reportProfile() {
  ++reports_;
  AG_LOG("device profile report queued");
}
