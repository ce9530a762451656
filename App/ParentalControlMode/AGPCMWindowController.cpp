#include "App/ParentalControlMode/AGPCMWindowController.h"

AGPCMWindowController::AGPCMWindowController(QPoint centerPosition)
    : AGBaseWindowController("AGPCMWindowController", QSize(880, 540)), centerPosition_(centerPosition) {
  window()->setAutoFillBackground(true);
  setWindowCenterPositon(centerPosition_);
}
