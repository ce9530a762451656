// A push observer: the command settings (the server command id, the response class) and one
// handler, for the decoded message or for the raw body.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "channel/Config/ZULOCPelagonCmdSettings.h"
#include "channel/Core/ZULPelagonHeaders.h"
#include "platform/value/Value.h"

class ZULOCPelagonObserver {
 public:
  using ObjectHandler = std::function<void(std::shared_ptr<ZULPelagonResponseHeaders>, platform::ObjectRef)>;
  using DataHandler = std::function<void(std::shared_ptr<ZULPelagonResponseHeaders>, std::optional<platform::Data>)>;

  static std::shared_ptr<ZULOCPelagonObserver> observerWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> s,
                                                                       ObjectHandler handler) {
    auto o = std::make_shared<ZULOCPelagonObserver>();
    o->cmdSettings = std::move(s);
    o->scObjectHandler = std::move(handler);
    return o;
  }
  static std::shared_ptr<ZULOCPelagonObserver> observerWithCmdSettings(std::shared_ptr<ZULOCPelagonCmdSettings> s,
                                                                       DataHandler handler) {
    auto o = std::make_shared<ZULOCPelagonObserver>();
    o->cmdSettings = std::move(s);
    o->responseDataHandler = std::move(handler);
    return o;
  }
  // (Vell): the same object handler for messages of the Vell naming.
  static std::shared_ptr<ZULOCPelagonObserver> observerWithCmdSettingsVell(std::shared_ptr<ZULOCPelagonCmdSettings> s,
                                                                           ObjectHandler handler) {
    return observerWithCmdSettings(std::move(s), std::move(handler));
  }
  const ObjectHandler& scVellObjectHandler() const { return scObjectHandler; }

  std::shared_ptr<ZULOCPelagonCmdSettings> cmdSettings;
  ObjectHandler scObjectHandler;
  DataHandler responseDataHandler;
};
