// The parental-control mode's commands to the back end, over the channel's object request API:
//
//   4840 generateQRCodeForPageDestination   the QR image of a page of the guardian's mini program,
//                                            answered from the QR-image cache (AGPCMDatabase) when
//                                            it holds an image of the page for the current GUID
//   4842 reportDeviceInfoWithCompletion     the device report (model, system, memory)
//   4843 unbindNatter                       the guardian-password check that unbinds the device
//   4845 checkNatterUnbindPasswordExist     whether the guardian has set such a password
//   4850 requestLetterWithUnionID           the guardian's letter to the child
//
// Take a new request from masterRequest for every command (one request carries one command). The
// device's identity is the channel's GUID when the command is built; the guardian's is the union id
// the caller passes. Completions run on the main queue, once.
//
// Errors: the channel's own (transport, undecodable reply, time-out) reach the completion
// unchanged; a reply whose retCode is not 0 gives kAGPCMInfoRequestRetCodeError with the reply's
// msg under "msg" (not for 4842, whose reply only shows in the log); a QR reply without an image
// gives kAGPCMInfoRequestNoImageError, a letter over kAGPCMMaxLetterBytes
// kAGPCMInfoRequestTooLargeError. A command whose identity is missing (no GUID yet, an empty
// union id) is not sent: its completion gets kAGPCMInfoRequestNoIdentityError, asynchronously on
// the main queue.
//
// The guardian's password is turned into its MD5 digest (32 lower-case hexadecimal digits) as soon
// as unbindNatter receives it; the password's bytes are wiped there, and neither it nor the digest
// appears in a log line, a file or an error.
//
// A cached page whose bytes make no image is not served: the back end is asked again and its image
// replaces the row.
//
// Thread-safety: the operations may be called from any thread; they work on the main queue.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/Core/ZULOCPelagonRequest.h"
#include "platform/value/Value.h"

class AGPCMDatabase;

inline constexpr std::string_view kAGPCMInfoRequestErrorDomain = "AGPCMInfoRequestErrorDomain";
enum AGPCMInfoRequestError : int64_t {
  kAGPCMInfoRequestRetCodeError = 1001,    // userInfo "msg": the reply's msg
  kAGPCMInfoRequestNoImageError = 1002,    // an empty buffer, or bytes that make no image
  kAGPCMInfoRequestNoIdentityError = 1003,  // not sent: no GUID yet, or no union id
  kAGPCMInfoRequestTooLargeError = 1004,   // a letter over kAGPCMMaxLetterBytes
};
inline constexpr std::string_view kAGPCMInfoRequestMsgKey = "msg";
// The largest QR image a reply may bring (its decoded bytes): a code of 170 pixels is a few
// kilobytes; a bigger one is no image and is not kept in the cache.
inline constexpr size_t kAGPCMMaxQRCodeImageBytes = 1u << 20;
// The largest letter a reply may bring (its UTF-8 bytes), the code image's bound: a letter a
// guardian writes is a few thousand characters; a bigger one is refused
// (kAGPCMInfoRequestTooLargeError), never laid out.
inline constexpr size_t kAGPCMMaxLetterBytes = 1u << 20;

class AGPCMInfoRequest : public ZULOCPelagonRequest {
 public:
  using ImageCompletion = std::function<void(std::optional<QImage> image, std::optional<platform::Error> error)>;
  using ErrorCompletion = std::function<void(std::optional<platform::Error> error)>;
  using FlagCompletion = std::function<void(bool flag, std::optional<platform::Error> error)>;
  using TextCompletion = std::function<void(std::optional<std::string> text, std::optional<platform::Error> error)>;

  explicit AGPCMInfoRequest(std::shared_ptr<ZULPelagonCenter> center);
  static std::shared_ptr<AGPCMInfoRequest> masterRequest();

  // 4840; page e.g. "page-bind/bind/index".
  void generateQRCodeForPageDestination(const std::string& pageDestination, ImageCompletion completion);
  // 4842; the completion is optional.
  void reportDeviceInfoWithCompletion(ErrorCompletion completion = {});
  // 4843; the password as typed, taken by value so that its bytes can be wiped here.
  void unbindNatter(const std::string& unionID, std::string password, FlagCompletion completion);
  // 4845
  void checkNatterUnbindPasswordExist(const std::string& unionID, FlagCompletion completion);
  // 4850
  void requestLetterWithUnionID(const std::string& unionID, TextCompletion completion);

  // The memory text of the device report: below 1 MiB "<n >> 10>KB"; below 1 GiB "<n >> 20>MB"
  // for a whole number of MiB, else n / 2^20 as "%.1f" and "MB"; from 1 GiB on the same in GB.
  static std::string _memoryStringForBytes(uint64_t bytes);
  // An image from bytes of any format Qt reads; none when they make no image.
  static std::optional<QImage> imageWithData(const platform::Data& bytes);

 private:
  std::shared_ptr<AGPCMInfoRequest> self();
  std::optional<std::string> currentGUID() const;
  void sendQRCodeRequest(const std::string& pageDestination, std::shared_ptr<AGPCMDatabase> database,
                         ImageCompletion completion);
};
