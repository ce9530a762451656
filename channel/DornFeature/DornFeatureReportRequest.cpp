/*
 * Sends a batch of feature records as one command and turns the answer into a finish or a failure.
 * report() either starts the request or fails it. getCmdId serialises the records as they stand
 * when it is called, so records added to features afterwards are not in the bytes.
 * didPelagonDataFinish checks the answer in steps, and the first failed step ends the call.
 */
#include "channel/DornFeature/DornFeatureReportRequest.h"

#include <cmath>
#include <limits>

#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/DornFeature/DornFeature_Feature.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr int32_t kCmd = 3651;

// Whole seconds, the fraction cut off; dates beyond the field's range are sent as its bounds.
int wireSeconds(const std::optional<platform::Date>& date) {
  // A record without a date is sent as 0, the same value as a date at the start of 1970.
  if (!date) return 0;
  double s = std::trunc(date->unixSeconds());
  // The negated test also catches NaN, whose conversion to int would be undefined. 3000000000
  // gives 2147483647, and -1.5 gives -1.
  if (!(s >= double(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
  if (s > double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return int(s);
}

}  // namespace

void DornFeatureReportRequest::report() {
  if (features.empty()) {
    // The failure is posted to the main queue rather than raised inside report(), and the captured
    // pointer keeps the request alive until then. The request must therefore be owned by a
    // shared_ptr.
    auto self = std::static_pointer_cast<DornFeatureReportRequest>(shared_from_this());
    platform::dispatch::Queue::main().async([self] { self->didFailWithErrorCode(kZULPelagonRetCodeOtherError); });
    return;
  }
  startRequest();
}

bool DornFeatureReportRequest::getCmdId(int32_t* cmdID, Bytes* requestData) {
  try {
    DornFeature_Feature::CSFeature body;
    for (const DornFeatureModel& f : features) {
      DornFeature_Feature::FeatureInfo info;
      info.featureID = int(f.featureID);
      info.date = wireSeconds(f.date);
      info.count = int(f.count);
      if (f.intExArray)
        for (int64_t v : *f.intExArray) info.intEx.push_back(int(v));
      if (f.stringExArray) info.stringEx = *f.stringExArray;
      body.features.push_back(std::move(info));
    }
    const ZULPelagonCenterConfiguration& config = pelagonCenter()->configuration();
    body.other.productID = int(config.productID());
    body.other.LCString = config.LCString().value_or("");
    body.other.buildNumber = int(config._buildNumber());
    body.other.LCStringAgain = body.other.LCString;
    body.other.buildVersion = config.buildVersion();
    // Both outputs are set only after serialising has succeeded, so on false they are left as they
    // were.
    DornFeature_Feature::Writer os;
    body.writeTo(os);
    *requestData = os.getBuffer().toVector();
    *cmdID = kCmd;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DornFeatureReportRequest::didPelagonDataFinish(const Bytes& body) {
  if (body.empty()) {
    didFailWithErrorCode(kZULPelagonRetCodeResponseDataError);
    return;
  }
  DornFeature_Feature::SCFeature reply;
  try {
    DornFeature_Feature::Reader is(body.data(), body.size());
    reply.readFrom(is);
  } catch (const std::exception&) {
    didFailWithErrorCode(kZULPelagonRetCodeDeserializationError);
    return;
  }
  if (reply.result != 0) {
    didFailWithErrorCode(kZULPelagonRetCodeServerResultCodeError);
    return;
  }
  didFinishWithInfo(platform::Value());
}
