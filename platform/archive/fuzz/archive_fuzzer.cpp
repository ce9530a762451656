// Feeds arbitrary bytes to the secure archive decoder: it must refuse or decode, never crash.
#include <cstddef>
#include <cstdint>

#include "platform/archive/Archive.h"

namespace {

using platform::archive::Archivable;
using platform::archive::Coder;
using platform::archive::Decoder;

class FuzzItem : public Archivable {
 public:
  std::string className() const override { return "FuzzItem"; }
  void encodeWithCoder(Coder& c) const override {
    c.encode("name", name);
    c.encode("count", count);
    c.encode("child", child);
  }
  // The last four reads drop their results. encodeWithCoder writes none of those keys, so they
  // matter only when the input supplies them, perhaps with a wrong kind. Reading child decodes
  // another FuzzItem, so input can nest objects.
  void initWithCoder(Decoder& d) override {
    name = d.decodeString("name");
    count = d.decodeInt64("count");
    child = d.decodeObject<FuzzItem>("child");
    (void)d.decodeArrayOf<FuzzItem>("list");
    (void)d.decodeDictionary("info");
    (void)d.decodeDate("when");
    (void)d.decodeUInt32("id");
  }
  std::string name;
  int64_t count = 0;
  std::shared_ptr<const FuzzItem> child;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs on the first call only. It has to come before decode, because a
  // class named in the allowed set must also be in the registry.
  static const bool registered = [] {
    platform::archive::registerClass<FuzzItem>();
    return true;
  }();
  (void)registered;
  static const platform::archive::AllowedClasses allowed = {"FuzzItem", "NSError"};
  auto r = platform::archive::decode(data, size, allowed);
  if (r) (void)r->description();
  return 0;
}
