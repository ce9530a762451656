/*
 * Builds the pair of link state and manager, and publishes or withdraws it together with the
 * shared sender's transport.
 */
#include "App/Xpc/AGAppLink.h"

#include "App/Xpc/AGMainXpcBiz.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"

AGAppLink AGAppLink::make(AGMainXpcManager::Options options) {
  AGAppLink link;
  link.daemonLink = std::make_shared<AGDaemonLink>();
  // Set before the manager is built, whose constructor already connects and captures the link.
  options.daemonLink = link.daemonLink;
  link.manager = std::make_shared<AGMainXpcManager>(std::move(options));
  return link;
}

void AGAppLink::install() const {
  AGInstalled<AGDaemonLink>::install(daemonLink);
  AGInstalled<AGMainXpcManager>::install(manager);
  // Routed last, since sendMessageData throws while no manager is installed.
  AGXpcManager::sharedManager().setTransport([](const platform::Value& payload, uint64_t messageId, uint64_t fromClient) {
    AGMainXpcBiz::sendMessageData(payload, messageId, fromClient);
  });
}

void AGAppLink::uninstall() {
  AGXpcManager::sharedManager().setTransport(nullptr);
  AGInstalled<AGMainXpcManager>::install(nullptr);
  AGInstalled<AGDaemonLink>::install(nullptr);
}
