// The request and reply structures of the parental-control commands (4840, 4842, 4843, 4845 and
// 4850): tagged messages of the Vell naming whose type names are "ACCT_MGR." and the structure's
// name without "AG_". A new structure holds the defaults written beside its fields; a command body
// is the structure's toData (its fields in ascending tag order, no surrounding structure head).
//
// Booleans travel as one-byte flags written as integers; a text field holding "" has a value and is
// written (only an absent optional field is left out, and an absent required one refuses to encode).
//
// Thread-safety: a structure is filled by one thread and not touched after it was handed on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "components/Uvex/CocoaVELL/VellObject.h"

// The nested device record of the device report. It is declared (and registered with the message
// runtime) before the two structures that hold it, which name it in their field tables.
struct AG_DeviceInfo final : vell::VellObjectV2 {
  std::optional<std::string> guid = "";
  std::optional<std::string> deviceName = "";
  std::optional<std::string> deviceModel = "";
  std::optional<std::string> deviceNote = "";
  int32_t deviceType = 0;
  int32_t relationType = 0;
  std::optional<std::string> userName = "";
  int32_t bindStatus = 0;
  int64_t bindTs = 0;
  int32_t teenModeStatus = 0;
  std::optional<std::string> adminUnionId = "";
  std::optional<std::string> os = "";
  std::optional<std::string> memory = "";
  std::optional<std::string> hardDisk = "";
  std::optional<std::string> cpu = "";
  std::optional<std::string> serialNo = "";

  VELL_CLASS(AG_DeviceInfo, vell::VellObjectV2, "ACCT_MGR.DeviceInfo")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

struct AG_CreateQRCodeReq final : vell::VellObjectV2 {
  std::optional<std::string> guid = "";
  std::optional<std::string> page = "";
  int32_t width = 430;
  bool autoColor = false;
  int32_t lineColorR = 0;
  int32_t lineColorG = 0;
  int32_t lineColorB = 0;
  bool isHyaline = false;

  VELL_CLASS(AG_CreateQRCodeReq, vell::VellObjectV2, "ACCT_MGR.CreateQRCodeReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

// buffer: the image, Base64.
struct AG_CreateQRCodeRsp final : vell::VellObjectV2 {
  int32_t retCode = 0;
  std::optional<std::string> msg = "";
  std::optional<std::string> buffer = "";

  VELL_CLASS(AG_CreateQRCodeRsp, vell::VellObjectV2, "ACCT_MGR.CreateQRCodeRsp")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

// No field has tag 0.
struct AG_DeviceInfoReq final : vell::VellObjectV2 {
  std::shared_ptr<AG_DeviceInfo> deviceInfo = std::make_shared<AG_DeviceInfo>();

  VELL_CLASS(AG_DeviceInfoReq, vell::VellObjectV2, "ACCT_MGR.DeviceInfoReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

// Declared with the others; no command uses it.
struct AG_DeviceInfoRsp final : vell::VellObjectV2 {
  int32_t retCode = 0;
  std::optional<std::string> msg = "";
  std::shared_ptr<AG_DeviceInfo> deviceInfo = std::make_shared<AG_DeviceInfo>();

  VELL_CLASS(AG_DeviceInfoRsp, vell::VellObjectV2, "ACCT_MGR.DeviceInfoRsp")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

struct AG_CommonRsp final : vell::VellObjectV2 {
  int32_t retCode = 0;
  std::optional<std::string> msg = "";

  VELL_CLASS(AG_CommonRsp, vell::VellObjectV2, "ACCT_MGR.CommonRsp")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

// pwd: the digest of the guardian's password, never the password.
struct AG_CheckPwdAndUnBindDeviceReq final : vell::VellObjectV2 {
  std::optional<std::string> unionId = "";
  std::optional<std::string> pwd = "";
  std::optional<std::string> guid = "";

  VELL_CLASS(AG_CheckPwdAndUnBindDeviceReq, vell::VellObjectV2, "ACCT_MGR.CheckPwdAndUnBindDeviceReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
  // Describes the fields without the digest.
  std::string description() const override;
};

struct AG_ExistsPasswordReq final : vell::VellObjectV2 {
  std::optional<std::string> unionId = "";

  VELL_CLASS(AG_ExistsPasswordReq, vell::VellObjectV2, "ACCT_MGR.ExistsPasswordReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

struct AG_FamilyPasswordExistsRsp final : vell::VellObjectV2 {
  int32_t retCode = 0;
  std::optional<std::string> msg = "";
  int32_t exists = 0;

  VELL_CLASS(AG_FamilyPasswordExistsRsp, vell::VellObjectV2, "ACCT_MGR.FamilyPasswordExistsRsp")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

struct AG_QueryUserLetterReq final : vell::VellObjectV2 {
  std::optional<std::string> unionId = "";
  int32_t userRoleType = 0;

  VELL_CLASS(AG_QueryUserLetterReq, vell::VellObjectV2, "ACCT_MGR.QueryUserLetterReq")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};

struct AG_QueryUserLetterRsp final : vell::VellObjectV2 {
  int32_t retCode = 0;
  std::optional<std::string> msg = "";
  std::optional<std::string> content = "";

  VELL_CLASS(AG_QueryUserLetterRsp, vell::VellObjectV2, "ACCT_MGR.QueryUserLetterRsp")
  static std::span<const vell::PropertyDesc<Naming>> vellDeclaredProperties();
};
