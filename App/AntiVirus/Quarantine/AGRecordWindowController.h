// The window of the quarantine (type 1) and of the scan history (type 2): a white window whose
// content is the view controller of its type. Closing it tells the delegate (windowWillClose with
// the controller), which may drop the controller then; every opening builds a new window and list.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QObject>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGRecordWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  static constexpr uint64_t kQuarantine = 1, kScanLog = 2;
  static constexpr int kWidth = 700, kHeight = 460;

  explicit AGRecordWindowController(uint64_t windowType, QWidget* parentWindow = nullptr);  // initWithType:
  ~AGRecordWindowController() override;

  uint64_t windowType() const { return windowType_; }
  // The content view controller (null for an unknown type).
  QObject* viewController() const { return viewController_.get(); }

 private:
  void windowDidLoad();
  uint64_t windowType_;
  std::unique_ptr<QObject> viewController_;
};
