// The stall upload job: it carries one stall record (stored at once, uploaded later) or none (the
// job that uploads the stored stall list), and the stall record built from an all-thread sample.
//
// Its decisions for the job queue: the stall list's key "com.veltrano.fennic.blocks" and folder
// (persistence type 4, "BlockData"); always persisted; uploaded when manualUploadTag is set or
// when it carries no record of its own, so a stall is sent by the pending-data job of a later
// start. Stall jobs are never marked as crashed, so they carry no attachments.
//
// It is a crash upload job over the stall list instead of the exception list (FNCCrashLogic).
//
// Thread-safety: a job is built on one thread and handed to the queue; its fields are not changed
// afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crashreport/crashmodule/FNCCrashLogic.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/store/FNCDataManager.h"

namespace fennic {

class FNCCrashReport;

inline constexpr std::string_view FNCPersistentBlockExceptionUploadFileName = "com.veltrano.fennic.blocks";
inline constexpr std::string_view FNCBlockExceptionName = "NotSmoothFrameException";
inline constexpr std::string_view FNCBlockExceptionMessage = "There are some notsmooth frames in the main thread";

class FNCBlockLogic : public FNCCrashLogic {
 public:
  // record null: the job that uploads the stored stall list.
  explicit FNCBlockLogic(std::shared_ptr<FNCExceptionUpload> record = nullptr, FNCRequestEnvironment env = {})
      : FNCCrashLogic(std::move(record), env) {}

  std::string className() const override { return "FNCBlockLogic"; }
  const std::shared_ptr<FNCExceptionUpload>& record() const { return crashModel(); }

  std::string persistFileKey() const override { return std::string(FNCPersistentBlockExceptionUploadFileName); }
  int persistType() const override { return FNCPersistenceTypeBlock; }
  bool shouldPersist() const override { return true; }
  bool shouldUpload() const override;
  void persistentSuccessed(bool success) override;
  void reportSuccessed(bool success) override;

  bool manualUploadTag = false;

  // The stall record of the sample: type "103", the sample's time, "NotSmoothFrameException", every
  // thread's lines under "<index> <name>", the first thread as the crashed one, the images with
  // their end addresses ("A39"). Lines are symbol lines when symbolicationOnDevice, address lines
  // otherwise.
  static std::shared_ptr<FNCExceptionUpload> packageModelFromCrashReport(const FNCCrashReport& sample,
                                                                         bool symbolicationOnDevice);
};

}  // namespace fennic
