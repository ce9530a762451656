// Generated messages of the schema "MIpv4Report": the IPv4 report (command 993), its answer
// (10993) and the push asking for it (10171).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "channel/Messages/ZULPelagonQuarnEnum.h"
#include "components/Uvex/CocoaVELL/VellObject.h"

struct ZULPelagon_Quarn_CSIPv4Report final : vell::QuarnObjectV2 {
  int32_t connRule = 0;
  // Starts as an empty string, not as an absent one, so a new object has a value here.
  std::optional<std::string> ext = "";

  VELL_CLASS(ZULPelagon_Quarn_CSIPv4Report, vell::QuarnObjectV2, "MIpv4Report.CSIPv4Report")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_CSIPv4Report;
    // Ties each member to its descriptor name. A member without an entry here is not among the
    // declared properties.
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::connRule>("quarnv2_p_0_o_connRule"),
        vell::prop<&S::ext>("quarnv2_p_1_o_ext"),
    };
    // The result is a span over the table, which is why the table is static: a local one would be
    // gone when the caller reads it.
    return t;
  }
};

struct ZULPelagon_Quarn_SCIpv4Report final : vell::QuarnObjectV2 {
  // The default 0 is also the value named EIRRC_SUCC in the return code table, so an object nobody
  // has filled in looks like a success.
  int64_t retCode = 0;
  std::optional<std::string> clientIpv4 = "";

  VELL_CLASS(ZULPelagon_Quarn_SCIpv4Report, vell::QuarnObjectV2, "MIpv4Report.SCIpv4Report")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_SCIpv4Report;
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::retCode>("quarnv2_p_0_o_retCode"),
        vell::prop<&S::clientIpv4>("quarnv2_p_1_o_clientIpv4"),
    };
    return t;
  }
};

struct ZULPelagon_Quarn_SCIPv4ReportPush final : vell::QuarnObjectV2 {
  int32_t frequencyLimitSeconds = 0;
  int64_t lastPushTime = 0;

  VELL_CLASS(ZULPelagon_Quarn_SCIPv4ReportPush, vell::QuarnObjectV2, "MIpv4Report.SCIPv4ReportPush")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties() {
    using S = ZULPelagon_Quarn_SCIPv4ReportPush;
    static const vell::PropertyDesc<Naming> t[] = {
        vell::prop<&S::frequencyLimitSeconds>("quarnv2_p_0_o_frequencyLimitSeconds"),
        vell::prop<&S::lastPushTime>("quarnv2_p_1_o_lastPushTime"),
    };
    return t;
  }
};

// Adds only its name and table to the base class. The lookups are const and change nothing, so
// shared() can hand the same instance to all callers.
struct ZULPelagon_Quarn_EIpv4ReportRetCodeHelper final : ZULPelagon::QuarnTableEnumHelper {
  ZULPelagon_Quarn_EIpv4ReportRetCodeHelper();
  static const ZULPelagon_Quarn_EIpv4ReportRetCodeHelper& shared();
};
