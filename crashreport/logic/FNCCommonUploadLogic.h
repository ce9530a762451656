// The persist-then-upload job: writes its package to the job's file, uploads it, reads the answer
// and deletes the file once the report service accepted it. The concrete jobs (crash, stall,
// analytics) supply the package and the hooks.
//
// main(): a job cancelled before it ran ends at once; no package ends with "no model to excute"; a
// package whose list is empty ends with nothing written or sent; otherwise the package is written
// through the store (on its persistence queue, which the job's thread waits for), the file's name
// is stored under persistFileKey(), and the job's thread sends the request itself and handles the
// answer as the exchange ends (FNCHttpRequest::send()): the job's steps run one after the other on
// its own thread, and the persistence queue is free while the request is in flight.
//
// The answer: a transport error ends the job with it (no retry when the network is not reachable);
// "Fennic-Version" must be present and its part before the first "/" exactly "fennic"; "nstat" "7"
// with no body is an acceptance; otherwise status 200, a Content-Length equal to the body's length
// and more than 3 bytes; then the response package: gateway, time difference and status message are
// stored, a strategy (command 510) is stored with its time, addresses and analytics thresholds, an
// identity id is handed to the device, and result 0 accepts (the file is deleted) while any other
// value refuses (the file stays for the next job of its kind).
//
// Debug lines name the job and the package's class and size, never its content, nor the answer's
// bytes: the package carries the device id, the fingerprint and the user id.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crashreport/logic/FNCAbstractLogic.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/request/FNCHttpRequest.h"
#include "crashreport/request/FNCVellSerializer.h"

namespace fennic {

// Keys written from an answer.
inline constexpr std::string_view FNCPersistentGatewayIP = "com.veltrano.fennic.gateway";
inline constexpr std::string_view FNCPersistentTimeDelta = "com.veltrano.fennic.timedelta";
inline constexpr std::string_view FNCPersistentResponseMessage = "com.veltrano.fennic.responseMsg";
inline constexpr std::string_view FNCPersistentHTTPURL = "com.veltrano.fennic.httpurl";
inline constexpr std::string_view FNCPersistentTLSURL = "com.veltrano.fennic.tlsurl";
inline constexpr std::string_view FNCPersistentCrashHTTPURL = "com.veltrano.fennic.crashhttpurl";
inline constexpr std::string_view FNCPersistentCrashTLSURL = "com.veltrano.fennic.crashtlsurl";
inline constexpr std::string_view FNCPersistentEventRecordCount = "com.veltrano.fennic.eventRecordCount";
inline constexpr std::string_view FNCPersistentEventTimeInterval = "com.veltrano.fennic.eventTimeInterval";

class FNCCommonUploadLogic : public FNCAbstractLogic {
 public:
  // env: where the job's facts and state live (the shared instances for null members).
  explicit FNCCommonUploadLogic(FNCRequestEnvironment env = {});
  std::string className() const override { return "FNCCommonUploadLogic"; }

  void main() override;
  void cancel() override;

  // ---- hooks of the concrete jobs ----
  virtual std::shared_ptr<FNCVellObjectV2> vellModel() { return vellModel_; }
  // What is written to the job's file, when it is more than the uploaded package (null: the
  // package). Called once, after vellModel().
  virtual std::shared_ptr<FNCVellObjectV2> persistModel() { return nullptr; }
  virtual std::string persistFileKey() const { return std::string(); }
  virtual int persistType() const { return 0; }
  virtual std::string vellCMDString() const { return std::string(); }
  virtual bool shouldPersist() const { return true; }
  virtual bool shouldUpload() const { return true; }
  virtual void persistentSuccessed(bool) {}
  virtual void reportSuccessed(bool) {}
  // The service accepted the upload: the job's file is deleted.
  virtual void uploadAccepted() { deleteJobFile(); }
  virtual platform::Value requestReservedInfo() const { return platform::Value(); }
  // The HTTPS report address.
  virtual std::string requestUrlString() const;

  void setVellModel(std::shared_ptr<FNCVellObjectV2> model) { vellModel_ = std::move(model); }
  // The request bytes until the request is made: they go into it.
  const std::optional<platform::Data>& requestData() const { return requestData_; }

  // The request, made once per job (the address gets "?aid=" and a new upper-case UUID).
  std::shared_ptr<FNCHttpRequest> httpRequest();
  // The answer routine handed to the request; it holds the job weakly.
  FNCHttpRequest::CompletionBlock compeletionHandler();
  void handleResponseData(const platform::Data& body);
  // The nine header fields.
  platform::Dictionary httpHeaderField();

  const FNCRequestEnvironment& environment() const { return env_; }

 protected:
  void persistCompletion(const std::optional<std::string>& fileName, bool success,
                         const std::shared_ptr<FNCVellObjectV2>& model);
  void answer(const std::optional<platform::Data>& data, const std::optional<platform::net::HttpUrlResponse>& response,
              const std::optional<platform::Error>& error);
  void finishWithError(const std::string& text);
  void deleteJobFile();

 private:
  FNCRequestEnvironment env_;
  std::shared_ptr<FNCVellObjectV2> vellModel_;
  std::optional<platform::Data> requestData_;
  std::shared_ptr<FNCHttpRequest> httpRequest_;
};

// The class name and, for a package with a list, its length: what the log may show of a package.
std::string FNCPackageSummary(const FNCVellObject* package);

}  // namespace fennic
