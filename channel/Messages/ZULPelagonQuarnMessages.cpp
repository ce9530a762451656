/*
 * Supplies the value and name tables of three enumerations and the shared helpers that search
 * them. Each constructor hands its table to the base class, which does all lookups. With the first
 * table, etos(1) gives the full name ending in EIRRC_ERROR, and stoe of that name gives 1.
 */
#include "channel/Messages/ZULPelagon_Quarn_MIpv4Report.h"
#include "channel/Messages/ZULPelagon_Quarn_MPelagon.h"

namespace {

// The helpers keep only a span over these entries, so the tables must outlive them; at namespace
// scope they last for the whole program.
constexpr ZULPelagon::QuarnEnumValue kIpv4ReportRetCodes[] = {
    {0, "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_SUCC"},
    {1, "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_ERROR"},
    {2, "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_GET_EMPTY_IPV4"},
    {3, "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_STORAGE_ENCODE_ERROR"},
    {4, "ZULPelagon_Quarn_EIpv4ReportRetCode_EIRRC_SET_STROAGE_ERROR"},
};
constexpr ZULPelagon::QuarnEnumValue kVidChecks[] = {
    {0, "ZULPelagon_Quarn_EVidCheck_EVIDREPORT"},
    {1, "ZULPelagon_Quarn_EVidCheck_EVIDDIFFREPORT"},
};
constexpr ZULPelagon::QuarnEnumValue kVidUpdateReasons[] = {
    {0, "ZULPelagon_Quarn_EVidUpdateReason_EVIDUPDATE"},
    {1, "ZULPelagon_Quarn_EVidUpdateReason_EVIDCHECK"},
};

}  // namespace

ZULPelagon_Quarn_EIpv4ReportRetCodeHelper::ZULPelagon_Quarn_EIpv4ReportRetCodeHelper()
    : QuarnTableEnumHelper("ZULPelagon_Quarn_EIpv4ReportRetCodeHelper", kIpv4ReportRetCodes) {}
// The instance is built on the first call, and C++ makes that safe when several threads call at
// once. Later calls return the same object.
const ZULPelagon_Quarn_EIpv4ReportRetCodeHelper& ZULPelagon_Quarn_EIpv4ReportRetCodeHelper::shared() {
  static const ZULPelagon_Quarn_EIpv4ReportRetCodeHelper h;
  return h;
}

ZULPelagon_Quarn_EVidCheckHelper::ZULPelagon_Quarn_EVidCheckHelper()
    : QuarnTableEnumHelper("ZULPelagon_Quarn_EVidCheckHelper", kVidChecks) {}
const ZULPelagon_Quarn_EVidCheckHelper& ZULPelagon_Quarn_EVidCheckHelper::shared() {
  static const ZULPelagon_Quarn_EVidCheckHelper h;
  return h;
}

ZULPelagon_Quarn_EVidUpdateReasonHelper::ZULPelagon_Quarn_EVidUpdateReasonHelper()
    : QuarnTableEnumHelper("ZULPelagon_Quarn_EVidUpdateReasonHelper", kVidUpdateReasons) {}
const ZULPelagon_Quarn_EVidUpdateReasonHelper& ZULPelagon_Quarn_EVidUpdateReasonHelper::shared() {
  static const ZULPelagon_Quarn_EVidUpdateReasonHelper h;
  return h;
}
