#include "frameworks/AGCommon/AGReport.h"

#include "platform/log/Log.h"

void AGReport::initialize() { AG_LOG("usage reporting initialised"); }

void AGReport::uninitialize() { AG_LOG("usage reporting shut down"); }

void AGReport::reportButtonClick(int64_t eventId) { AG_LOG("usage report: event %lld", eventId); }
