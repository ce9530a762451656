/*
 * Supplies the field tables through which the Vell runtime maps the members of the
 * parental-control requests and replies to tagged wire fields. An entry binds a member to a string
 * such as vellv2_p_3_o_autoColor: 3 is the tag, o marks the field optional (r would mark it
 * required) and the rest is its name. The tables are function-local statics, built on the first
 * call and kept until the process ends, so the returned spans stay valid. Tags and markers are the
 * contract with the back end, so an edit here changes the wire format.
 */
#include "App/ParentalControlMode/Request/Wire/AGPCMInfoStructures.h"

using vell::prop;
using vell::PropertyDesc;
using vell::VellNaming;

std::span<const PropertyDesc<VellNaming>> AG_DeviceInfo::vellDeclaredProperties() {
  using S = AG_DeviceInfo;
  // Only guid is required. The integers are plain members that cannot be absent, so they are
  // written even when 0, whereas a text set to nullopt is left out. Tags 0 to 15 are taken.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::guid>("vellv2_p_0_r_guid"),
      prop<&S::deviceName>("vellv2_p_1_o_deviceName"),
      prop<&S::deviceModel>("vellv2_p_2_o_deviceModel"),
      prop<&S::deviceNote>("vellv2_p_3_o_deviceNote"),
      prop<&S::deviceType>("vellv2_p_4_o_deviceType"),
      prop<&S::relationType>("vellv2_p_5_o_relationType"),
      prop<&S::userName>("vellv2_p_6_o_userName"),
      prop<&S::bindStatus>("vellv2_p_7_o_bindStatus"),
      prop<&S::bindTs>("vellv2_p_8_o_bindTs"),
      prop<&S::teenModeStatus>("vellv2_p_9_o_teenModeStatus"),
      prop<&S::adminUnionId>("vellv2_p_10_o_adminUnionId"),
      prop<&S::os>("vellv2_p_11_o_os"),
      prop<&S::memory>("vellv2_p_12_o_memory"),
      prop<&S::hardDisk>("vellv2_p_13_o_hardDisk"),
      prop<&S::cpu>("vellv2_p_14_o_cpu"),
      prop<&S::serialNo>("vellv2_p_15_o_serialNo"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_CreateQRCodeReq::vellDeclaredProperties() {
  using S = AG_CreateQRCodeReq;
  // width, the colours and the flags always have a value, so an untouched request still carries
  // width 430.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::guid>("vellv2_p_0_r_guid"),
      prop<&S::page>("vellv2_p_1_r_page"),
      prop<&S::width>("vellv2_p_2_o_width"),
      prop<&S::autoColor>("vellv2_p_3_o_autoColor"),
      prop<&S::lineColorR>("vellv2_p_4_o_lineColorR"),
      prop<&S::lineColorG>("vellv2_p_5_o_lineColorG"),
      prop<&S::lineColorB>("vellv2_p_6_o_lineColorB"),
      prop<&S::isHyaline>("vellv2_p_7_o_isHyaline"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_CreateQRCodeRsp::vellDeclaredProperties() {
  using S = AG_CreateQRCodeRsp;
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::retCode>("vellv2_p_0_r_retCode"),
      prop<&S::msg>("vellv2_p_1_o_msg"),
      prop<&S::buffer>("vellv2_p_2_r_buffer"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_DeviceInfoReq::vellDeclaredProperties() {
  using S = AG_DeviceInfoReq;
  // The nested record has its own tag numbering: its guid is tag 0 inside the record and does not
  // clash with the tags here.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::deviceInfo>("vellv2_p_1_r_deviceInfo"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_DeviceInfoRsp::vellDeclaredProperties() {
  using S = AG_DeviceInfoRsp;
  // deviceInfo is tag 2 here but tag 1 in the request, so the two tables are not interchangeable.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::retCode>("vellv2_p_0_r_retCode"),
      prop<&S::msg>("vellv2_p_1_o_msg"),
      prop<&S::deviceInfo>("vellv2_p_2_r_deviceInfo"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_CommonRsp::vellDeclaredProperties() {
  using S = AG_CommonRsp;
  // The other replies open with this same pair, retCode at 0 and msg at 1.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::retCode>("vellv2_p_0_r_retCode"),
      prop<&S::msg>("vellv2_p_1_o_msg"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_CheckPwdAndUnBindDeviceReq::vellDeclaredProperties() {
  using S = AG_CheckPwdAndUnBindDeviceReq;
  // guid is tag 2 here, while AG_DeviceInfo and AG_CreateQRCodeReq have it at 0.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::unionId>("vellv2_p_0_r_unionId"),
      prop<&S::pwd>("vellv2_p_1_r_pwd"),
      prop<&S::guid>("vellv2_p_2_r_guid"),
  };
  return t;
}

// Shows the guid in full but reduces unionId and pwd to "set" or "empty", which keeps both values
// out of logs. Absent and "" both read as "empty" for those two; for guid, absent gives "(null)"
// and "" gives nothing.
std::string AG_CheckPwdAndUnBindDeviceReq::description() const {
  return "<AG_CheckPwdAndUnBindDeviceReq: guid " + guid.value_or("(null)") + ", unionId " +
         (unionId && !unionId->empty() ? "set" : "empty") + ", pwd " + (pwd && !pwd->empty() ? "set" : "empty") + ">";
}

std::span<const PropertyDesc<VellNaming>> AG_ExistsPasswordReq::vellDeclaredProperties() {
  using S = AG_ExistsPasswordReq;
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::unionId>("vellv2_p_0_r_unionId"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_FamilyPasswordExistsRsp::vellDeclaredProperties() {
  using S = AG_FamilyPasswordExistsRsp;
  // exists is an int32_t, not a bool, so the table carries it as a number.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::retCode>("vellv2_p_0_r_retCode"),
      prop<&S::msg>("vellv2_p_1_o_msg"),
      prop<&S::exists>("vellv2_p_2_r_exists"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_QueryUserLetterReq::vellDeclaredProperties() {
  using S = AG_QueryUserLetterReq;
  // userRoleType cannot be absent: a caller that does not set it sends 0.
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::unionId>("vellv2_p_0_r_unionId"),
      prop<&S::userRoleType>("vellv2_p_1_r_userRoleType"),
  };
  return t;
}

std::span<const PropertyDesc<VellNaming>> AG_QueryUserLetterRsp::vellDeclaredProperties() {
  using S = AG_QueryUserLetterRsp;
  static const PropertyDesc<VellNaming> t[] = {
      prop<&S::retCode>("vellv2_p_0_r_retCode"),
      prop<&S::msg>("vellv2_p_1_o_msg"),
      prop<&S::content>("vellv2_p_2_r_content"),
  };
  return t;
}
