// Feeds arbitrary bytes to the envelope and attribute-map readers and to the structure readers.
// Decoding may fail only with the codec's exception; anything else (a crash, a sanitizer report,
// another exception escaping) is a fault.
#include <cstddef>
#include <cstdint>

#include "crashreport/model/FNCWireModel.h"

using namespace fennic;

namespace {

template <class F>
void decodeOrRefuse(F&& f) {
  try {
    f();
  } catch (const uvex::ObjectException& e) {
    if (!isCodecException(e)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  decodeOrRefuse([&] {
    auto p = FNCUniPacket::fromData(bytes);
    if (p) {
      auto r = objectWithName<FNCResponsePkg>("detail", *p->attributes);
      if (r && r->sBuffer) FNCWexoStrategy::fromData(*r->sBuffer);
      (void)p->toData();
    }
  });
  decodeOrRefuse([&] {
    auto a = FNCUniAttribute::fromAttributeData(bytes);
    (void)a->attrValueWithName("detail");
    (void)stringWithName("detail", *a);
    (void)intValueWithName("detail", *a);
    (void)a->attributeData();
  });
  decodeOrRefuse([&] { FNCExceptionUploadPackage::fromData(bytes); });
  decodeOrRefuse([&] { FNCUserInfoPackage::fromData(bytes); });
  decodeOrRefuse([&] { FNCRequestPkg::fromData(bytes); });
  return 0;
}
