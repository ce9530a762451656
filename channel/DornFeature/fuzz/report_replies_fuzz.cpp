// The answers to the profile and feature reports, from untrusted bytes.
#include <cstddef>
#include <cstdint>

#include "channel/DornFeature/DornFeature_Feature.h"
#include "channel/HyloProfile/MProfileServer.h"

// Decode errors are the expected outcome for most inputs, so they are swallowed; any other
// exception escapes and counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  try {
    MProfileServer::SCReportProfile profile;
    MProfileServer::readWholeBody(profile, bytes, size);
  } catch (const uvex::VellDecodeException&) {
  }
  // Each decoder has its own try block, so bytes the previous one rejected still reach this one
  // from the start.
  try {
    DornFeature_Feature::SCFeature feature;
    DornFeature_Feature::Reader is(bytes, size);
    feature.readFrom(is);
  } catch (const uvex::VellDecodeException&) {
  }
  try {
    DornFeature_Feature::CSFeature request;
    DornFeature_Feature::Reader is(bytes, size);
    request.readFrom(is);
  } catch (const uvex::VellDecodeException&) {
  }
  return 0;
}
