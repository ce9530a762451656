// One detection (messages 156, 166, 167, 402, 404 and the rows of the scan log).
#pragma once

#include <memory>
#include <string>

#include "frameworks/AGCommon/AGFieldList.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/VirusInfo.h"

class AGFoundVirusMessage : public platform::archive::Archivable {
 public:
  std::string className() const override { return "AGFoundVirusMessage"; }
  void encodeWithCoder(platform::archive::Coder& coder) const override;
  void initWithCoder(platform::archive::Decoder& decoder) override;

  std::shared_ptr<const AGTrojanScanTask> scanTask;
  std::shared_ptr<const VirusInfo> virusInfo;
  std::string virusFilePath;
  std::string virusFileMd5;  // the file's cloud MD5, 32 lower-case hex digits
  std::string scanModule;    // kAGScanModuleDisk or kAGScanModuleMonitor
  bool handleSuc = false;

  // Every field, in the order of its archive; the coders read it from here.
  using Fields = AGFields<AGField<"scanTask", &AGFoundVirusMessage::scanTask>,
                          AGField<"virusInfo", &AGFoundVirusMessage::virusInfo>,
                          AGField<"virusFilePath", &AGFoundVirusMessage::virusFilePath>,
                          AGField<"virusFileMd5", &AGFoundVirusMessage::virusFileMd5>,
                          AGField<"scanModule", &AGFoundVirusMessage::scanModule>,
                          AGField<"handleSuc", &AGFoundVirusMessage::handleSuc>>;
};

inline constexpr const char* kAGScanModuleDisk = "硬盘文件";
inline constexpr const char* kAGScanModuleMonitor = "文件监控";
