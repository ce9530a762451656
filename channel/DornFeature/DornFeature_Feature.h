// The feature report's wire structures (command 3651 and its answer), on the templated streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/Uvex/wire/VellStream.h"

namespace DornFeature_Feature {

using Writer = uvex::VellOutputStream<uvex::BufferWriter>;
using Reader = uvex::VellInputStream<uvex::BufferReader>;

// One record; every field is written.
struct FeatureInfo : uvex::VellStructBase {
  int featureID = 0;
  int date = 0;  // whole seconds since 1970
  int count = 0;
  std::vector<int> intEx;
  std::vector<std::string> stringEx;
  // Left at 0 by getCmdId, yet still written.
  int reserved5 = 0;
  int reserved6 = 0;

  // The number after each value is its field tag. It must match the one in readFrom, so a new
  // field takes an unused number rather than shifting these.
  void writeTo(Writer& os) const {
    os.write(featureID, 0);
    os.write(date, 1);
    os.write(count, 2);
    os.write(intEx, 3);
    os.write(stringEx, 4);
    os.write(reserved5, 5);
    os.write(reserved6, 6);
  }
  void readFrom(Reader& is) {
    is.read(featureID, 0, false);
    is.read(date, 1, false);
    is.read(count, 2, false);
    is.read(intEx, 3, false);
    is.read(stringEx, 4, false);
    is.read(reserved5, 5, false);
    is.read(reserved6, 6, false);
  }
};

// About the installation.
struct OtherInfo : uvex::VellStructBase {
  // getCmdId fills these from the center's configuration; a missing LCString goes out as an empty
  // text, and LCStringAgain repeats LCString.
  int productID = 0;
  std::string LCString;
  int buildNumber = 0;
  std::string LCStringAgain;
  std::string buildVersion;

  void writeTo(Writer& os) const {
    os.write(productID, 0);
    os.write(LCString, 1);
    os.write(buildNumber, 2);
    os.write(LCStringAgain, 3);
    os.write(buildVersion, 4);
  }
  void readFrom(Reader& is) {
    is.read(productID, 0, false);
    is.read(LCString, 1, false);
    is.read(buildNumber, 2, false);
    is.read(LCStringAgain, 3, false);
    is.read(buildVersion, 4, false);
  }
};

// Command 3651.
struct CSFeature : uvex::VellStructBase {
  // Keeps the order of the request's records. Tag 0 holds the list, and tag 1 describes the
  // installation once for the whole batch.
  std::vector<FeatureInfo> features;
  OtherInfo other;

  void writeTo(Writer& os) const {
    os.write(features, 0);
    os.write(other, 1);
  }
  void readFrom(Reader& is) {
    is.read(features, 0, false);
    is.read(other, 1, false);
  }
};

// The answer: the result, 0 when accepted.
struct SCFeature : uvex::VellStructBase {
  int result = 0;

  void writeTo(Writer& os) const { os.write(result, 0); }
  // The one field in this header read with true: an answer without a result has to fail, as the
  // default 0 would otherwise count as accepted.
  void readFrom(Reader& is) { is.read(result, 0, true); }
};

}  // namespace DornFeature_Feature
