// The crash upload job (command 631): the stored exception reports plus, when the job carries one,
// the new report with the facts, user values and attachments of this run. The base persists the
// package to "com.veltrano.fennic.exceptions" in the crash folder and uploads it.
//
// The stored list is sorted by crash time and only its newest 20 go into a package; the older ones
// are not lost: they stay in the job's file, which keeps (and after an accepted upload holds only)
// the reports that were not sent, for the next job.
//
// A new report (isCrashed) gets the user id ("Unknown" when none), device id and gateway, the
// value map (A5, A9, A1, A11, A2, A13, F01, A23, A36, the last session's F02-F07, A18, A17, A37,
// C04_SDK_INFO, productIdentify), the session, the application image, and, with isCrashed, the tag
// C01, the delegate's attachment for crashes (100/200), the application's C03_ values and the
// attachments "vospellog.txt", "crash.log" (crashes only), "fenniclog.txt" (once the public log
// calls were used) and "meminfo.txt". "consolelog.txt" belongs to systems that keep a per-process
// system log the SDK can query, which this one does not: it is never attached.
//
// Thread-safety: a job is made on one thread and run by the job queue (or the emergency path);
// its package is built and used there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/core/FNCSDKConfig.h"
#include "crashreport/logic/FNCCommonUploadLogic.h"
#include "crashreport/model/FNCWireModel.h"

namespace fennic {

class FNCCrashReport;

inline constexpr std::string_view FNCPersistentExceptionLogsFileName = "com.veltrano.fennic.exceptions";
inline constexpr std::string_view FNCPersistentExtensionCrashLogsFileName = "com.veltrano.fennic.extensionCrash";
inline constexpr std::string_view FNCTemporaryValueLastSessionUseInfo = "com.veltrano.fennic.lastSessionUseInfo";
inline constexpr size_t kFNCMaxStoredExceptions = 20;
inline constexpr int8_t kFNCAttachmentTypeText = 11;

class FNCCrashLogic : public FNCCommonUploadLogic {
 public:
  // model: the new report, or null to send the stored ones only.
  explicit FNCCrashLogic(std::shared_ptr<FNCExceptionUpload> model, FNCRequestEnvironment env = {});
  static std::shared_ptr<FNCCrashLogic> initWithExceptionModel(std::shared_ptr<FNCExceptionUpload> model,
                                                               FNCRequestEnvironment env = {});
  std::string className() const override { return "FNCCrashLogic"; }

  bool isCrashed() const { return isCrashed_; }
  void setIsCrashed(bool crashed) { isCrashed_ = crashed; }
  const std::shared_ptr<FNCExceptionUpload>& crashModel() const { return crashModel_; }

  // ---- hooks ----
  std::shared_ptr<FNCVellObjectV2> vellModel() override;
  std::shared_ptr<FNCVellObjectV2> persistModel() override;
  std::string persistFileKey() const override { return std::string(FNCPersistentExceptionLogsFileName); }
  int persistType() const override;
  std::string vellCMDString() const override;
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;
  void uploadAccepted() override;

  // The stored package: its list sorted by crash time, oldest first, cut to the newest 20; the
  // reports cut away are kept in leftover().
  std::shared_ptr<FNCExceptionUploadPackage> exceptionUploadPackage();
  const platform::Array& leftover() const { return leftover_; }
  // The operating-system-style crash text of the new report and the crash report.
  std::string generateCrashLog();

  // ---- sources (tests) ----
  void setCrashReport(FNCCrashReport* report) { report_ = report; }
  void setConfig(std::shared_ptr<const FNCSDKConfig> config) { config_ = std::move(config); hasConfig_ = true; }
  // Told when the service accepted the upload (the live crash removes its raw dump).
  void setAcceptedHandler(std::function<void()> handler) { accepted_ = std::move(handler); }

 protected:
  // The value map, attachments and the rest of a new report (steps 3-8 of the assembly).
  void fillReport(FNCExceptionUpload& report);
  FNCCrashReport& crashReport() const;
  std::shared_ptr<const FNCSDKConfig> config() const;

 private:
  platform::Dictionary valueMapFor(const FNCExceptionUpload& report);
  platform::Array attachmentsFor(const FNCExceptionUpload& report);

  std::shared_ptr<FNCExceptionUpload> crashModel_;
  bool isCrashed_ = false;
  std::shared_ptr<FNCExceptionUploadPackage> package_;
  platform::Array leftover_;
  FNCCrashReport* report_ = nullptr;
  std::shared_ptr<const FNCSDKConfig> config_;
  bool hasConfig_ = false;
  std::function<void()> accepted_;
};

// The job of an extension's crash reports (file key "com.veltrano.fennic.extensionCrash"): it
// uploads only when it carries no new report. Nothing creates it.
class FNCExtensionLogic : public FNCCrashLogic {
 public:
  using FNCCrashLogic::FNCCrashLogic;
  std::string className() const override { return "FNCExtensionLogic"; }
  std::string persistFileKey() const override { return std::string(FNCPersistentExtensionCrashLogsFileName); }
  bool shouldUpload() const override { return crashModel() == nullptr; }
};

// One entry of a process's system log.
struct FNCConsoleLog {
  std::optional<double> date;  // seconds since 1970
  std::string sender;
  std::string messageText;
  int64_t messageID = 0;
  std::string PID;

  // The console text of this process's entries (none here: "").
  static std::string logs();
  // The text of the entries: the newest 200 considered, newest lines first taken while the total
  // stays within 30000 UTF-16 units, joined oldest first by CR LF.
  static std::string logs(const std::vector<FNCConsoleLog>& entries);
  // This process's entries of the system log; this system keeps none the SDK can query.
  static std::vector<FNCConsoleLog> allLogMessagesForCurrentProcess();
  // "<yyyy-MM-dd HH:mm:ss.SSS> <sender>[<PID>]: <message>" in local time.
  static std::string logContent(const FNCConsoleLog& entry);
  // The entries whose line contains the text, ignoring case.
  static std::vector<FNCConsoleLog> searchResultOfLog(const std::vector<FNCConsoleLog>& entries,
                                                      const std::string& text);
};

}  // namespace fennic
