// The parental-control window (880 by 540, centred on a point). Its pages come with the
// parental-control mode; until then the window is shown empty under its class's name.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QPoint>

#include "frameworks/AGCommon/UI/AGBaseWindowController.h"

class AGPCMWindowController : public AGBaseWindowController {
  Q_OBJECT
 public:
  // initWithCenterPosition: builds the window at once, centred on centerPosition.
  explicit AGPCMWindowController(QPoint centerPosition);
  QPoint centerPosition() const { return centerPosition_; }

 private:
  QPoint centerPosition_;
};
