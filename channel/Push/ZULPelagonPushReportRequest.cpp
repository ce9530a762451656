/*
 * Acknowledges one push: the command and push id are stored before the request starts, because
 * getCmdId and preparePelagonData read them back, the latter once the base class has prepared the
 * item.
 */
#include "channel/Push/ZULPelagonPushReportRequest.h"

void ZULPelagonPushReportRequest::reportWithServerTessik(const MZULPelagon::SCTessik& item) {
  if (item.push.pushID < 1) {
    didFail();
    return;
  }
  cmdId_ = item.cmd;
  pushId_ = item.push.pushID;
  startRequest();
}

bool ZULPelagonPushReportRequest::getCmdId(int32_t* cmdID, Bytes* requestData) {
  *cmdID = cmdId_;
  requestData->clear();
  return true;
}

bool ZULPelagonPushReportRequest::preparePelagonData() {
  bool prepared = ZULPelagonBaseRequest::preparePelagonData();
  if (pelagonData()) pelagonData()->mutableClientTessik().push.pushID = pushId_;
  return prepared;
}
