/*
 * Sends the commands over the channel and turns each reply into the arguments of a completion. An
 * operation checks the identity it needs, fills a request object, pairs it with its reply type
 * through settingsFor and hands both to the channel; all but the device report judge the reply
 * with replyError. The QR operation asks the cache first and goes to the channel only when that
 * yields no image, then stores what came back. The device report has to wait for the hardware
 * information before it can build its request.
 */
#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>

#include "App/ParentalControlMode/Request/AGPCMDatabase.h"
#include "App/ParentalControlMode/Request/Wire/AGPCMInfoStructures.h"
#include "App/ParentalControlMode/Request/Wire/AGPCMQRCodeBuffer.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/Pommel/Hardware/HardwareDataCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/sysinfo/SystemInfo.h"

using platform::Error;
using platform::dispatch::Queue;

namespace {

constexpr int64_t kQRCodeCmd = 4840;
constexpr int64_t kDeviceInfoCmd = 4842;
constexpr int64_t kUnbindCmd = 4843;
constexpr int64_t kPasswordExistsCmd = 4845;
constexpr int64_t kLetterCmd = 4850;
// A reply's id is the command's id plus this offset: 4840 is answered by 14840.
constexpr int64_t kReplyOffset = 10000;

// A log line named after the operation, for the blocks that run when its reply comes.
#define AG_LOG_IN(operation, fmt, ...)                                                       \
  do {                                                                                       \
    if (::platform::log::enabled())                                                         \
      ::platform::log::logLine(__LINE__, operation, fmt __VA_OPT__(, ) __VA_ARGS__);        \
  } while (0)

std::string describe(const std::optional<Error>& error) { return error ? error->description() : std::string("(null)"); }

// The two class descriptions tell the channel what is sent and what the reply is decoded into, so
// the reply type named here must be the one the reply block casts to; otherwise replyError reports
// a deserialization error.
std::shared_ptr<ZULOCPelagonCmdSettings> settingsFor(int64_t cmd, const vell::ClassInfo& request,
                                                     const vell::ClassInfo& reply) {
  auto settings = ZULOCPelagonCmdSettings::settings();
  settings->csSetCmdID(cmd, &request);
  settings->scSetCmdID(cmd + kReplyOffset, &reply);
  return settings;
}

Error noIdentity(const char* what) {
  return Error::withDescription(std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestNoIdentityError,
                                std::string("the command was not sent: ") + what);
}

Error noImage() { return Error(std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestNoImageError); }

// The reply handling of 4840, 4843, 4845 and 4850: the channel's error as it is, else 1001 with the
// reply's msg when its retCode is not 0; otherwise the reply.
template <class Reply>
std::optional<Error> replyError(const platform::ObjectRef& message, const std::optional<Error>& error,
                                std::shared_ptr<const Reply>& reply) {
  // The channel's error comes first, since the message is of no use then. The cast below also
  // gives null for a missing message, so no message and a message of the wrong type end in the
  // same error. Callers may use reply only when the result is empty: on a channel error it is
  // still null.
  if (error) return error;
  reply = std::dynamic_pointer_cast<const Reply>(message);
  if (!reply) return ZULPelagonMakeError(kZULPelagonRequestErrorDomain, kZULPelagonRetCodeDeserializationError);
  if (reply->retCode != 0)
    return Error(std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestRetCodeError,
                 platform::Dictionary{{std::string(kAGPCMInfoRequestMsgKey), reply->msg.value_or("")}});
  return std::nullopt;
}

// An absent text and an empty one count alike, so an empty GUID stops a command just as a missing
// one does.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

AGPCMInfoRequest::AGPCMInfoRequest(std::shared_ptr<ZULPelagonCenter> center) : ZULOCPelagonRequest(std::move(center)) {}

std::shared_ptr<AGPCMInfoRequest> AGPCMInfoRequest::masterRequest() {
  return std::make_shared<AGPCMInfoRequest>(ZULPelagonCenter::masterCenter());
}

// Needs the request to be owned by a shared_ptr, as masterRequest makes it; on a stack object
// shared_from_this throws.
std::shared_ptr<AGPCMInfoRequest> AGPCMInfoRequest::self() {
  return std::static_pointer_cast<AGPCMInfoRequest>(shared_from_this());
}

std::optional<std::string> AGPCMInfoRequest::currentGUID() const {
  // Without a centre there is no GUID, and the commands that need one then take their not-sent
  // path.
  return pelagonCenter() ? pelagonCenter()->GUID() : std::nullopt;
}

std::optional<QImage> AGPCMInfoRequest::imageWithData(const platform::Data& bytes) {
  if (bytes.empty()) return std::nullopt;
  QImage image;
  // No format is named, so Qt detects it from the bytes.
  if (!image.loadFromData(bytes.data(), int(bytes.size())) || image.isNull()) return std::nullopt;
  return image;
}

// --- 4840 -------------------------------------------------------------------------------------

void AGPCMInfoRequest::generateQRCodeForPageDestination(const std::string& pageDestination, ImageCompletion completion) {
  AG_LOG("will generate QRCode for page: %@", pageDestination);
  auto center = pelagonCenter();
  // The cache takes its GUID from this request's centre, not from the master centre, so that the
  // look-up and the command go by the same identity. The block holds the centre alone and does not
  // keep the request alive.
  auto database = AGPCMDatabase::defaultDatabase([center] { return center ? center->GUID() : std::nullopt; });
  if (auto cached = database->QRCodeImageDataForPageDestination(pageDestination)) {
    if (auto image = imageWithData(*cached)) {
      // A cached image is also delivered through the queue, so a caller on the main queue gets its
      // completion after this method has returned, as it does when the command is sent.
      Queue::main().async([completion = std::move(completion), image = std::move(*image)] {
        if (completion) completion(image, std::nullopt);
      });
      return;
    }
    // Bytes that make no image would be served for as long as the GUID lasts: ask again instead.
    AG_LOG("the cached QRCode of page %@ is no image, asking the back end again", pageDestination);
  }
  // The open cache is handed on, so the image is stored over the connection that was used for the
  // look-up.
  sendQRCodeRequest(pageDestination, std::move(database), std::move(completion));
}

void AGPCMInfoRequest::sendQRCodeRequest(const std::string& pageDestination, std::shared_ptr<AGPCMDatabase> database,
                                         ImageCompletion completion) {
  auto guid = currentGUID();
  // The look-up serves nothing without a GUID, so a device that is not registered yet arrives here
  // and is stopped before a request is built.
  if (!hasText(guid)) {
    AG_LOG("generate qrcode page: %@, no device GUID yet", pageDestination);
    Queue::main().async([completion = std::move(completion)] {
      if (completion) completion(std::nullopt, noIdentity("the device has no GUID yet"));
    });
    return;
  }
  auto request = AG_CreateQRCodeReq::object();
  request->guid = *guid;
  request->page = pageDestination;
  request->width = 170;
  request->autoColor = true;
  auto settings = settingsFor(kQRCodeCmd, AG_CreateQRCodeReq::vellClassInfo(), AG_CreateQRCodeRsp::vellClassInfo());
  // The reply block owns the cache object and so keeps its connection open until the reply has
  // been handled.
  requestWithCmdSettingsCsVellObject(
      settings, request,
      [pageDestination, database = std::move(database), completion = std::move(completion)](
          platform::ObjectRef message, std::optional<Error> channelError) {
        AG_LOG_IN("generateQRCodeForPageDestination", "generate qrcode page: %@, error: %@", pageDestination,
                  describe(channelError));
        std::shared_ptr<const AG_CreateQRCodeRsp> reply;
        if (auto error = replyError(message, channelError, reply)) {
          if (completion) completion(std::nullopt, error);
          return;
        }
        if (!hasText(reply->buffer)) {
          if (completion) completion(std::nullopt, noImage());
          return;
        }
        // Too large to be a code: not decoded (its Base64 text, a third longer than the bytes with
        // line breaks, under twice the bound) or not kept.
        auto tooLarge = [&](size_t size) {
          AG_LOG_IN("generateQRCodeForPageDestination", "generate qrcode page: %@, an image of %@ bytes is too large",
                    pageDestination, int64_t(size));
          if (completion) completion(std::nullopt, noImage());
        };
        // The text is measured before decoding, so an oversized reply costs no decoding. An image
        // of exactly 1 MiB is 1398104 Base64 characters without line breaks, well under the
        // 2097152 allowed here.
        if (reply->buffer->size() > 2 * kAGPCMMaxQRCodeImageBytes) return tooLarge(reply->buffer->size());
        std::optional<platform::Data> bytes = AGPCMDataFromQRCodeBuffer(*reply->buffer);
        // The first bound is loose: text just under 2 MiB can decode to about 1.5 MiB, so the
        // decoded size is checked on its own.
        if (bytes && bytes->size() > kAGPCMMaxQRCodeImageBytes) return tooLarge(bytes->size());
        // Stored before the test for a completion, so a call without one still fills the cache.
        // When the text could not be decoded, bytes is empty and the page's row is replaced by one
        // with NULL data, which the next look-up treats as no image.
        database->saveQRCodeImageData(bytes, pageDestination);
        std::optional<QImage> image = bytes ? imageWithData(*bytes) : std::nullopt;
        if (!completion) return;
        if (image) completion(image, std::nullopt);
        else completion(std::nullopt, noImage());
      });
}

// --- 4842 -------------------------------------------------------------------------------------

std::string AGPCMInfoRequest::_memoryStringForBytes(uint64_t bytes) {
  constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
  auto scaled = [](uint64_t n, uint64_t unit, int shift, const char* suffix) {
    // A whole number of units is written without a decimal, so 16 GiB gives "16GB" and not
    // "16.0GB", while 1.5 GiB gives "1.5GB". The shift must match the unit: 20 for MiB, 30 for
    // GiB.
    if (n % unit == 0) return std::to_string(n >> shift) + suffix;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", double(n) / double(unit));
    return std::string(text) + suffix;
  };
  // The shift drops the remainder: 2047 bytes give "1KB" and 1023 bytes give "0KB".
  if (bytes < kMiB) return std::to_string(bytes >> 10) + "KB";
  // The unit is chosen before rounding, so one byte less than 1 GiB gives "1024.0MB".
  if (bytes < kGiB) return scaled(bytes, kMiB, 20, "MB");
  return scaled(bytes, kGiB, 30, "GB");
}

void AGPCMInfoRequest::reportDeviceInfoWithCompletion(ErrorCompletion completion) {
  AG_LOG("will report device info");
  auto request = self();
  // The block holds the request, which has to outlive this call until the information arrives. It
  // is mutable so that the completion can be moved on; only one of its two paths does so in a run.
  HardwareDataCenter::shareInstance().getAllHardwareInfoWithBlock(
      [request, completion = std::move(completion)](const platform::Array&, const platform::Dictionary& info) mutable {
        // The GUID is read when the information has arrived, so one that was registered in the
        // meantime is still used.
        auto guid = request->currentGUID();
        if (!hasText(guid)) {
          AG_LOG_IN("reportDeviceInfoWithCompletion", "report device info: no device GUID yet, not sent");
          Queue::main().async([completion = std::move(completion)] {
            if (completion) completion(noIdentity("the device has no GUID yet"));
          });
          return;
        }
        auto report = AG_DeviceInfoReq::object();
        auto device = std::make_shared<AG_DeviceInfo>();
        device->guid = *guid;
        // One value fills both the name and the model; when the information has no "name", both
        // stay unset.
        if (const std::string* name = info["name"].asString()) device->deviceName = device->deviceModel = *name;
        if (const std::string* version = info["systemversion"].asString()) device->os = *version;
        std::string model = device->deviceModel.value_or("");
        // The cast matters because tolower is undefined for negative values, which a plain char
        // holding a non-ASCII byte can have.
        for (char& c : model) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The search runs on the lower-cased copy, so "MacBookPro18,1" gives 4 and "Macmini9,1"
        // gives 2. A missing model is an empty text here and gives 2 as well.
        device->deviceType = model.find("book") != std::string::npos ? 4 : 2;
        device->memory = _memoryStringForBytes(platform::sysinfo::physicalMemory());
        report->deviceInfo = device;
        auto settings = settingsFor(kDeviceInfoCmd, AG_DeviceInfoReq::vellClassInfo(), AG_CommonRsp::vellClassInfo());
        request->requestWithCmdSettingsCsVellObject(
            settings, report, [completion = std::move(completion)](platform::ObjectRef message, std::optional<Error> error) {
              AG_LOG_IN("reportDeviceInfoWithCompletion", "report device info with error: %@", describe(error));
              // The reply's verdict is not the caller's business, but a refusal is worth a line.
              if (auto reply = std::dynamic_pointer_cast<const AG_CommonRsp>(message); reply && reply->retCode != 0)
                AG_LOG_IN("reportDeviceInfoWithCompletion", "report device info refused: retCode %d msg %@",
                          reply->retCode, reply->msg.value_or(""));
              // Only the channel's error is passed on: a reply with retCode 5 is logged above and
              // still completes without an error.
              if (completion) completion(error);
            });
      });
}

// --- 4843 -------------------------------------------------------------------------------------

void AGPCMInfoRequest::unbindNatter(const std::string& unionID, std::string password, FlagCompletion completion) {
  // The order matters. The digest needs the text, and the wipe needs the length, so clearing first
  // would leave nothing to wipe. All of it comes before the identity checks, so the path that
  // sends nothing wipes the password too. Only this parameter's bytes are reached; a caller that
  // passed a copy still holds its own.
  std::string digest = md5String(password);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  OPENSSL_cleanse(password.data(), password.size());
  password.clear();
  AG_LOG("will unbind natter device");
  auto guid = currentGUID();
  // When both identities are missing, the union id is the one named in the log and in the error.
  if (unionID.empty() || !hasText(guid)) {
    AG_LOG("unbind natter: %s, not sent", unionID.empty() ? "no union id" : "no device GUID yet");
    Queue::main().async([completion = std::move(completion), noUnion = unionID.empty()] {
      if (completion) completion(false, noIdentity(noUnion ? "no guardian union id" : "the device has no GUID yet"));
    });
    return;
  }
  auto request = AG_CheckPwdAndUnBindDeviceReq::object();
  request->unionId = unionID;
  request->pwd = std::move(digest);
  request->guid = *guid;
  auto settings = settingsFor(kUnbindCmd, AG_CheckPwdAndUnBindDeviceReq::vellClassInfo(), AG_CommonRsp::vellClassInfo());
  requestWithCmdSettingsCsVellObject(
      settings, request, [completion = std::move(completion)](platform::ObjectRef message, std::optional<Error> channelError) {
        AG_LOG_IN("unbindNatter", "unbind natter with error: %@", describe(channelError));
        std::shared_ptr<const AG_CommonRsp> reply;
        auto error = replyError(message, channelError, reply);
        // The flag follows from the error: true needs a decoded reply with retCode 0, and a
        // refusal gives false together with the error that holds the reply's msg.
        if (completion) completion(!error, error);
      });
}

// --- 4845 -------------------------------------------------------------------------------------

void AGPCMInfoRequest::checkNatterUnbindPasswordExist(const std::string& unionID, FlagCompletion completion) {
  AG_LOG("will check unbind password exist for unionID: %@", unionID);
  // Only the guardian's identity goes into this command, so a device without a GUID can still ask.
  if (unionID.empty()) {
    Queue::main().async([completion = std::move(completion)] {
      if (completion) completion(false, noIdentity("no guardian union id"));
    });
    return;
  }
  auto request = AG_ExistsPasswordReq::object();
  request->unionId = unionID;
  auto settings =
      settingsFor(kPasswordExistsCmd, AG_ExistsPasswordReq::vellClassInfo(), AG_FamilyPasswordExistsRsp::vellClassInfo());
  requestWithCmdSettingsCsVellObject(
      settings, request, [completion = std::move(completion)](platform::ObjectRef message, std::optional<Error> channelError) {
        AG_LOG_IN("checkNatterUnbindPasswordExist", "check unbind password exist error: %@", describe(channelError));
        std::shared_ptr<const AG_FamilyPasswordExistsRsp> reply;
        // On failure the flag is false as well, so a caller must look at the error before it takes
        // false to mean that no password is set.
        if (auto error = replyError(message, channelError, reply)) {
          if (completion) completion(false, error);
          return;
        }
        // The flag is the value's low byte: 256 is no, 257 is yes.
        if (completion) completion((reply->exists & 0xff) != 0, std::nullopt);
      });
}

// --- 4850 -------------------------------------------------------------------------------------

void AGPCMInfoRequest::requestLetterWithUnionID(const std::string& unionID, TextCompletion completion) {
  AG_LOG("will request letter for unionID: %@", unionID);
  if (unionID.empty()) {
    Queue::main().async([completion = std::move(completion)] {
      if (completion) completion(std::nullopt, noIdentity("no guardian union id"));
    });
    return;
  }
  auto request = AG_QueryUserLetterReq::object();
  request->unionId = unionID;
  request->userRoleType = 1;
  auto settings = settingsFor(kLetterCmd, AG_QueryUserLetterReq::vellClassInfo(), AG_QueryUserLetterRsp::vellClassInfo());
  requestWithCmdSettingsCsVellObject(
      settings, request, [completion = std::move(completion)](platform::ObjectRef message, std::optional<Error> channelError) {
        AG_LOG_IN("requestLetterWithUnionID", "request letter with error: %@", describe(channelError));
        std::shared_ptr<const AG_QueryUserLetterRsp> reply;
        if (auto error = replyError(message, channelError, reply)) {
          if (completion) completion(std::nullopt, error);
          return;
        }
        // The size is checked after replyError, so a refusal is reported as a refusal whatever the
        // content. A letter of exactly 1048576 bytes still passes.
        if (reply->content && reply->content->size() > kAGPCMMaxLetterBytes) {
          AG_LOG_IN("requestLetterWithUnionID", "a letter of %@ bytes is too large: refused", int64_t(reply->content->size()));
          if (completion)
            completion(std::nullopt, Error::withDescription(std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestTooLargeError,
                                                            "the letter is larger than any letter a person writes"));
          return;
        }
        // A reply without content gives an empty text and no error, whereas a failure gives no
        // text at all, so callers can tell "no letter" from "not fetched".
        if (completion) completion(reply->content.value_or(""), std::nullopt);
      });
}
