// Message classes shared by the tests, written the way the schema generator writes them.
#pragma once

#include <optional>
#include <string>

#include "components/Uvex/CocoaVELL/VellObject.h"

namespace uvextest {

using platform::Array;
using platform::Data;
using platform::Dictionary;

// The body of the worked example: 0 = 1, 1 = "abc", 2 = 0, 3 = [1, 2], 4 = {0xAA}, 20 = 300.
struct ExampleBody final : vell::VellObjectV2 {
  // Tag 0 and the r in the property name make this the one required field here; an o marks a field
  // as optional.
  int32_t id = 1;
  std::optional<std::string> name = "abc";
  // Giving the scalar the value 0 does not make it absent. Unlike an optional string, it has no
  // nil state.
  int64_t zero = 0;
  std::optional<Array> values = Array{platform::Value(int32_t(1)), platform::Value(int32_t(2))};
  // This list initialiser makes one byte, 0xAA, not 0xAA bytes.
  std::optional<Data> blob = Data{0xAA};
  // Both the tag and the value outgrow their short forms. Tag 20 does not fit the upper four bits
  // of a head, so the head takes a second byte, and 300 (0x012C) needs 16 bits: F1 14 01 2C.
  int32_t width = 300;

  VELL_CLASS(ExampleBody, vell::VellObjectV2, "TEST.ExampleBody")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // The table is static because the returned span only points at it; a local array would be gone
    // once the function returned.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&ExampleBody::id>("vellv2_p_0_r_id"),
        vell::prop<&ExampleBody::name>("vellv2_p_1_o_name"),
        vell::prop<&ExampleBody::zero>("vellv2_p_2_o_zero"),
        vell::prop<&ExampleBody::values>("vellv2_p_3_o_values__b0x9i_VONSNumber"),
        vell::prop<&ExampleBody::blob>("vellv2_p_4_o_blob"),
        vell::prop<&ExampleBody::width>("vellv2_p_20_o_width"),
    };
    return t;
  }
};

struct Item final : vell::VellObjectV2 {
  // Starts as nil, so a fresh Item has no label to write.
  std::optional<std::string> label;
  int32_t count = 0;

  // The last argument is the string instanceVellType() returns. It is separate from the class name
  // "Item", which className() reports and which the ext of QRCodeReq::items refers to.
  VELL_CLASS(Item, vell::VellObjectV2, "TEST.Item")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&Item::label>("vellv2_p_0_o_label"),
        vell::prop<&Item::count>("vellv2_p_1_o_count"),
    };
    return t;
  }
};

// A request as the parental-control structures declare it: guid required with default "", width
// optional with default 430.
struct QRCodeReq final : vell::VellObjectV2 {
  // An empty string is a value and satisfies the required field. Calling reset() makes it nil, and
  // toData() then fails.
  std::optional<std::string> guid = "";
  int32_t width = 430;
  // The property is called main_item, so the name after the r or o marker may itself contain
  // underscores.
  std::shared_ptr<Item> item;
  std::optional<Array> items;
  // In the ext M09ONSStringONSString, 09 is the length of the key part "ONSString"; what follows
  // is the value part.
  std::optional<Dictionary> attrs;
  // Here the value part is itself a map, M09ONSStringONSData, so each outer key leads to a
  // dictionary from string to data.
  std::optional<Dictionary> nested;
  bool flag = false;
  double ratio = 0.5;
  float scale = 1.5f;
  std::optional<std::string> note;  // not a field: no prefix
  int32_t computed = 7;             // read-only: not a field, not described
  platform::Value amount;           // a number object, nil by default

  VELL_CLASS(QRCodeReq, vell::VellObjectV2, "ACCT_MGR.CreateQRCodeReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // Tag 1 is unused. Reading looks at the next head and does not search ahead, so input carrying
    // a tag 1 would make the optional fields after it read as absent.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&QRCodeReq::guid>("vellv2_p_0_r_guid"),
        vell::prop<&QRCodeReq::width>("vellv2_p_2_o_width"),
        vell::prop<&QRCodeReq::item>("vellv2_p_3_o_main_item"),
        vell::prop<&QRCodeReq::items>("vellv2_p_4_o_items__b0x9i_VOItem"),
        vell::prop<&QRCodeReq::attrs>("vellv2_p_5_o_attrs__b0x9i_M09ONSStringONSString"),
        vell::prop<&QRCodeReq::nested>("vellv2_p_6_o_nested__b0x9i_M09ONSStringM09ONSStringONSData"),
        vell::prop<&QRCodeReq::flag>("vellv2_p_7_o_flag"),
        vell::prop<&QRCodeReq::ratio>("vellv2_p_8_o_ratio"),
        vell::prop<&QRCodeReq::scale>("vellv2_p_9_o_scale"),
        vell::prop<&QRCodeReq::note>("note"),
        vell::prop<&QRCodeReq::computed>("vellv2_p_10_o_computed", /*readOnly=*/true),
        vell::prop<&QRCodeReq::amount>("vellv2_p_11_o_amount"),
    };
    return t;
  }
};

// A tree: nesting depth is only bounded by the data.
struct Node final : vell::VellObjectV2 {
  int32_t value = 0;
  // A null child ends the chain. The stream tests feed 200 nested Nodes and expect a refusal at a
  // depth limit of 100.
  std::shared_ptr<Node> child;

  VELL_CLASS(Node, vell::VellObjectV2, std::nullopt)
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&Node::value>("vellv2_p_0_o_value"),
        vell::prop<&Node::child>("vellv2_p_1_o_child"),
    };
    return t;
  }
};

// Quarn naming twin of Item.
struct QItem final : vell::QuarnObjectV2 {
  std::optional<std::string> label;
  int32_t count = 0;

  VELL_CLASS(QItem, vell::QuarnObjectV2, "TEST.QItem")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    // The names carry the prefix quarnv2_p_ in place of vellv2_p_; tags, markers and types match
    // Item's.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&QItem::label>("quarnv2_p_0_o_label"),
        vell::prop<&QItem::count>("quarnv2_p_1_o_count"),
    };
    return t;
  }
};

}  // namespace uvextest
