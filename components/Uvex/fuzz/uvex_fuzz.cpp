// Feeds arbitrary bytes to both readers. Decoding may fail only with the readers' own exceptions
// (uvex::VellDecodeException, the object runtime's exception); anything else (a crash, a sanitizer
// report, another exception escaping) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "components/Uvex/CocoaVELL/VellObject.h"
#include "components/Uvex/wire/VellStream.h"
#include "platform/log/Log.h"

namespace {

using Reader = uvex::VellInputStream<uvex::BufferReader>;
using Writer = uvex::VellOutputStream<uvex::BufferWriter>;

// Report holds this both as a single field and as vector elements. writeTo and readFrom must agree
// on tags and order: id under 0, then name under 1.
struct Leaf : uvex::VellStructBase {
  int id = 0;
  std::string name;
  void writeTo(Writer& os) const {
    os.write(id, 0);
    os.write(name, 1);
  }
  void readFrom(Reader& is) {
    is.read(id, 0, true);
    is.read(name, 1, false);
  }
};

struct Report : uvex::VellStructBase {
  int version = 0;
  long stamp = 0;
  std::string text;
  std::vector<int> numbers;
  std::vector<std::string> names;
  std::vector<char> blob;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::vector<std::vector<char>> blobs;
  void readFrom(Reader& is) {
    is.read(version, 0, false);
    is.read(stamp, 1, false);
    is.read(text, 2, false);
    is.read(numbers, 3, false);
    is.read(names, 4, false);
    is.read(blob, 5, false);
    is.read(leaf, 6, false);
    is.read(leaves, 7, false);
    // The jump from 7 to 20 gives a tag too large to share one byte with a four-bit wire type, so
    // its head takes the longer form.
    is.read(blobs, 20, false);
  }
};

struct FuzzItem final : vell::VellObjectV2 {
  std::optional<std::string> label;
  int32_t count = 0;
  // The type refers to itself, so input can nest items inside items; kMaxObjectDepth is what
  // bounds that recursion.
  std::shared_ptr<FuzzItem> next;
  VELL_CLASS(FuzzItem, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // Static storage keeps the table alive after the return, since the span only points into it.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&FuzzItem::label>("vellv2_p_0_o_label"),
        vell::prop<&FuzzItem::count>("vellv2_p_1_o_count"),
        vell::prop<&FuzzItem::next>("vellv2_p_2_o_next"),
    };
    return t;
  }
};

struct FuzzMessage final : vell::VellObjectV2 {
  int8_t small = 0;
  bool flag = false;
  uint32_t wide = 0;
  int64_t big = 0;
  double ratio = 0;
  float scale = 0;
  std::optional<std::string> text;
  std::optional<platform::Data> blob;
  std::shared_ptr<FuzzItem> item;
  // The C++ type says nothing about the elements. Within this struct only the property string
  // names them, as FuzzItem does for items, so the two must change together.
  std::optional<platform::Array> items;
  std::optional<platform::Array> names;
  std::optional<platform::Dictionary> attrs;
  std::optional<platform::Dictionary> nested;
  std::optional<platform::Array> lists;
  VELL_CLASS(FuzzMessage, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&FuzzMessage::small>("vellv2_p_0_o_small"),
        vell::prop<&FuzzMessage::flag>("vellv2_p_1_o_flag"),
        vell::prop<&FuzzMessage::wide>("vellv2_p_2_o_wide"),
        vell::prop<&FuzzMessage::big>("vellv2_p_3_o_big"),
        vell::prop<&FuzzMessage::ratio>("vellv2_p_4_o_ratio"),
        vell::prop<&FuzzMessage::scale>("vellv2_p_5_o_scale"),
        vell::prop<&FuzzMessage::text>("vellv2_p_6_o_text"),
        vell::prop<&FuzzMessage::blob>("vellv2_p_7_o_blob"),
        vell::prop<&FuzzMessage::item>("vellv2_p_8_o_item"),
        vell::prop<&FuzzMessage::items>("vellv2_p_9_o_items__b0x9i_VOFuzzItem"),
        vell::prop<&FuzzMessage::names>("vellv2_p_10_o_names__b0x9i_VONSString"),
        vell::prop<&FuzzMessage::attrs>("vellv2_p_11_o_attrs__b0x9i_M09ONSStringONSNumber"),
        vell::prop<&FuzzMessage::nested>("vellv2_p_12_o_nested__b0x9i_M09ONSStringM09ONSStringONSData"),
        vell::prop<&FuzzMessage::lists>("vellv2_p_20_o_lists__b0x9i_VVONSNumber"),
    };
    return t;
  }
};

void fuzzTemplated(const uint8_t* data, size_t size) {
  try {
    Reader is(data, size);
    Report r;
    r.readFrom(is);
  } catch (const uvex::VellDecodeException&) {
  }
  // A second reader starts again at the first byte, so this pass runs even when the typed read
  // above threw early. It steps over fields whatever their tags.
  try {
    Reader is(data, size);
    while (!is.getBuffer().atEnd()) is.skipField();
  } catch (const uvex::VellDecodeException&) {
  }
}

void fuzzObject(const uint8_t* data, size_t size) {
  // The top-level entry catches the object runtime's exception itself.
  if (auto m = vell::fromDataAs<FuzzMessage>(data, size)) {
    (void)m->toData();
    (void)m->description();
  }
  // The stream readers directly, with several descriptions.
  static const auto listOfNumbers = vell::VellPair::pairFromExtStr("VONSNumber");
  // Like listOfNumbers, this is built on the first call and reused for later inputs.
  static const auto mapOfData = vell::VellPair::pairFromExtStr("M09ONSStringONSData");
  const vell::Description<vell::VellNaming> descriptions[] = {
      &vell::builtin::NSNumber(), &vell::builtin::NSString(), &vell::builtin::NSData(),
      &FuzzItem::vellClassInfo(), listOfNumbers, mapOfData};
  for (const auto& d : descriptions) {
    try {
      // Each description gets a new stream at cursor 0, so a failure under one doesn't keep the
      // others from running. peakHead leaves the cursor in place and headTag() returns the tag it
      // just saw. With a next head of tag 3, readAnything is asked for 3, so the field is never
      // absent. The loop ends at the end of the data or on an exception.
      vell::VellInputStream in(data, size);
      while (in.peakHead()) in.readAnything(in.headTag(), true, d);
    } catch (const uvex::ObjectException& e) {
      // ObjectException serves more than one naming, so the type alone doesn't prove the failure
      // came from this stream's naming. Any other name is rethrown and escapes to the fuzzer.
      if (e.name() != "KezSerializableException") throw;
    }
  }
}

}  // namespace

// libFuzzer finds this entry by its unmangled name. The bytes are valid only during the call, so
// readers working on them in place must not outlive it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression turns logging off and yields true; as a static initializer it runs once,
  // before the first input is decoded.
  static bool init = (platform::log::setEnabled(false), true);
  (void)init;
  fuzzTemplated(data, size);
  fuzzObject(data, size);
  return 0;
}
