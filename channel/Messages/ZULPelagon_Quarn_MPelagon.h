// Generated messages of the schema "MPelagon": the VID messages and their enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "channel/Messages/ZULPelagonQuarnEnum.h"
#include "components/Uvex/CocoaVELL/VellObject.h"

// Each expansion defines one message whose string starts engaged and empty, so a new message has a
// value even where its field is required; only a reset leaves it nil. The property text carries
// the wire rules: in "quarnv2_p_0_r_vid" the 0 is the tag and r marks the field required, where o
// marks it optional.
#define ZUL_QUARN_STRING_MESSAGE(Cls, Type, Member, Property)                              \
  struct Cls final : vell::QuarnObjectV2 {                                                \
    std::optional<std::string> Member = "";                                               \
    VELL_CLASS(Cls, vell::QuarnObjectV2, Type)                                            \
    static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {         \
      static const vell::PropertyDesc<Naming> t[] = {vell::prop<&Cls::Member>(Property)}; \
      return t;                                                                           \
    }                                                                                     \
  };

// Messages of one string field: CSRegistVid {0 r commonVid}, SCParseVid {0 o vid},
// SCRegistVid {0 r vid}, SCUpdateVid {0 r vid}.
ZUL_QUARN_STRING_MESSAGE(ZULPelagon_Quarn_CSRegistVid, "MPelagon.CSRegistVid", commonVid, "quarnv2_p_0_r_commonVid")
ZUL_QUARN_STRING_MESSAGE(ZULPelagon_Quarn_SCParseVid, "MPelagon.SCParseVid", vid, "quarnv2_p_0_o_vid")
ZUL_QUARN_STRING_MESSAGE(ZULPelagon_Quarn_SCRegistVid, "MPelagon.SCRegistVid", vid, "quarnv2_p_0_r_vid")
ZUL_QUARN_STRING_MESSAGE(ZULPelagon_Quarn_SCUpdateVid, "MPelagon.SCUpdateVid", vid, "quarnv2_p_0_r_vid")
#undef ZUL_QUARN_STRING_MESSAGE

struct ZULPelagon_Quarn_CSUpdateVid final : vell::QuarnObjectV2 {
  // Required at tag 0 and 64 bits wide, so a value such as 5000000000 is encoded whole.
  int64_t updatereason = 0;
  // Starts as an empty string, not nil: an update that never sets it still writes the field, as
  // the bytes 16 00.
  std::optional<std::string> myVid = "";
  std::optional<std::string> commonVid = "";

  VELL_CLASS(ZULPelagon_Quarn_CSUpdateVid, vell::QuarnObjectV2, "MPelagon.CSUpdateVid")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_CSUpdateVid;
    // The table is static because the returned span only points at it; a plain local array would
    // be gone once the function returns.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::updatereason>("quarnv2_p_0_r_updatereason"),
        vell::prop<&S::myVid>("quarnv2_p_1_o_myVid"),
        vell::prop<&S::commonVid>("quarnv2_p_2_o_commonVid"),
    };
    return t;
  }
};

struct ZULPelagon_Quarn_CSParseVid final : vell::QuarnObjectV2 {
  // The tags run the other way round from the update message: here commonVid has tag 0 and myVid
  // tag 1, so the two layouts are not interchangeable.
  std::optional<std::string> commonVid = "";
  std::optional<std::string> myVid = "";

  VELL_CLASS(ZULPelagon_Quarn_CSParseVid, vell::QuarnObjectV2, "MPelagon.CSParseVid")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_CSParseVid;
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::commonVid>("quarnv2_p_0_o_commonVid"),
        vell::prop<&S::myVid>("quarnv2_p_1_o_myVid"),
    };
    return t;
  }
};

struct ZULPelagon_Quarn_SCGetVidByUserinfo final : vell::QuarnObjectV2 {
  // Tag 0 must hold an integer: the bytes 06 01 76, a string at that tag, make decoding fail.
  int32_t ret = 0;
  std::optional<std::string> vid = "";

  VELL_CLASS(ZULPelagon_Quarn_SCGetVidByUserinfo, vell::QuarnObjectV2, "MPelagon.SCGetVidByUserinfo")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_SCGetVidByUserinfo;
    // Both fields are required, so vid has to be present whatever ret says.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::ret>("quarnv2_p_0_r_ret"),
        vell::prop<&S::vid>("quarnv2_p_1_r_vid"),
    };
    return t;
  }
};

struct ZULPelagon_Quarn_SCPushUpdatedVid final : vell::QuarnObjectV2 {
  // Required, so empty input is refused and does not decode to a message with vidcheck 0.
  int64_t vidcheck = 0;

  VELL_CLASS(ZULPelagon_Quarn_SCPushUpdatedVid, vell::QuarnObjectV2, "MPelagon.SCPushUpdatedVid")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&ZULPelagon_Quarn_SCPushUpdatedVid::vidcheck>("quarnv2_p_0_r_vidcheck")};
    return t;
  }
};

// Translates between values and names in both directions through the shared instance. A name
// outside the table, or nil, gives INT64_MIN: "ZULPelagon_Quarn_EVidCheck_EVIDDIFFREPORT" yields
// 1, while an unknown name cannot be mistaken for the value 0.
struct ZULPelagon_Quarn_EVidCheckHelper final : ZULPelagon::QuarnTableEnumHelper {
  ZULPelagon_Quarn_EVidCheckHelper();
  static const ZULPelagon_Quarn_EVidCheckHelper& shared();
};

// Works like the helper above for the update reasons, where 0 is a real member (EVIDUPDATE) and 1
// is EVIDCHECK.
struct ZULPelagon_Quarn_EVidUpdateReasonHelper final : ZULPelagon::QuarnTableEnumHelper {
  ZULPelagon_Quarn_EVidUpdateReasonHelper();
  static const ZULPelagon_Quarn_EVidUpdateReasonHelper& shared();
};
