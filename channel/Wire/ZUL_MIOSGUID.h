// Device registration: the user-info record and the register / update commands.
#pragma once

#include <cstdint>
#include <string>

#include "channel/Wire/ZULQuarnStream.h"
#include "channel/Wire/ZUL_MCommon.h"

namespace ZUL_MIOSGUID {

// Defines the registration exchange as tagged structs. A request wraps one IosUserInfo at tag 0,
// and its answer carries a guid string at tag 0. Register and update have the same fields under
// separate types, so the encoded fields alone do not tell them apart and the caller has to know
// which command it handles.
struct IosUserInfo : zul_quarn::QuarnStruct<IosUserInfo> {
  // A default-constructed record holds 0, so whoever fills the record has to assign this.
  int32_t guidVersion = 0;  // always 3
  int32_t phoneType = 0;
  int32_t subPlatform = 0;
  int32_t product = 0;
  std::string uuid;
  std::string identifierForVendor;
  std::string advertisingIdentifier;
  std::string mac;
  ZUL_MCommon::ProductVersion version;
  std::string deviceModel;
  std::string firmware;
  int16_t breakFlag = 0;
  std::string channel;
  std::string lc;
  std::string token;
  std::string udid;
  std::string userId;
  std::string operator1;
  std::string operator2;

  static constexpr auto quarnFields() {
    using zul_quarn::field;
    using S = IosUserInfo;
    // Tags run from 0 to 18 in declaration order. Tag 8 is a nested struct with its own numbering,
    // which starts at 1, so its tags do not clash with these.
    return zul_quarn::fields(field(0, &S::guidVersion),   field(1, &S::phoneType),
                      field(2, &S::subPlatform),   field(3, &S::product),
                      field(4, &S::uuid),          field(5, &S::identifierForVendor),
                      field(6, &S::advertisingIdentifier), field(7, &S::mac),
                      field(8, &S::version),       field(9, &S::deviceModel),
                      field(10, &S::firmware),     field(11, &S::breakFlag),
                      field(12, &S::channel),      field(13, &S::lc),
                      field(14, &S::token),        field(15, &S::udid),
                      field(16, &S::userId),       field(17, &S::operator1),
                      field(18, &S::operator2));
  }
};

struct CSIosRegist : zul_quarn::QuarnStruct<CSIosRegist> {
  IosUserInfo userInfo;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::field(0, &CSIosRegist::userInfo)); }
};

// The record sits at the same tag as in CSIosRegist, so a change to IosUserInfo alters both
// requests.
struct CSIosUpdateRegist : zul_quarn::QuarnStruct<CSIosUpdateRegist> {
  IosUserInfo userInfo;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::field(0, &CSIosUpdateRegist::userInfo)); }
};

// The guid is the whole answer and is marked required, unlike the members of the request.
struct SCIosRegist : zul_quarn::QuarnStruct<SCIosRegist> {
  std::string guid;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::required(0, &SCIosRegist::guid)); }
};

struct SCIosUpdateRegist : zul_quarn::QuarnStruct<SCIosUpdateRegist> {
  std::string guid;
  static constexpr auto quarnFields() { return zul_quarn::fields(zul_quarn::required(0, &SCIosUpdateRegist::guid)); }
};

}  // namespace ZUL_MIOSGUID
