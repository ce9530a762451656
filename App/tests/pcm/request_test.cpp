// The parts of the commands that need no back end: the memory text, images from bytes, and
// commands whose identity is missing, which are not sent and fail on the main queue.
#include <gtest/gtest.h>

#include <QBuffer>

#include "App/ParentalControlMode/Request/AGPCMErrorText.h"
#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "channel/Core/ZULPelagonError.h"
#include "platform/net/UrlSession/UrlError.h"
#include "App/Testing/TestRoot.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "App/tests/pcm/PcmTestSupport.h"
#include "platform/runloop/RunLoop.h"

namespace {

using pcmtest::spinUntil;

// Encodes a solid black image as PNG in memory, so the decoding tests get real image bytes without
// a file on disk.
platform::Data png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // QImage leaves the pixels of a new image uninitialized, so they are filled to give every run
  // the same bytes.
  image.fill(Qt::black);
  QByteArray bytes;
  // The buffer writes into bytes through this pointer, so bytes is declared first and outlives it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Data(bytes.begin(), bytes.end());
}

// Domain and code are compared together, because a code only has meaning within its domain. A
// missing error gives false, so a completion without an error fails the check too.
bool isNoIdentity(const std::optional<platform::Error>& e) {
  return e && e->domain == kAGPCMInfoRequestErrorDomain && e->code == kAGPCMInfoRequestNoIdentityError;
}

}  // namespace

TEST(PCMInfoRequest, MemoryText) {
  constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  // Exact multiples of a unit print without a decimal and others with one, except that kilobytes
  // are cut to whole numbers: 1023 bytes give 0KB. The unit is chosen before rounding, so GiB - 1
  // stays in megabytes and 1023.999 rounds to 1024.0MB. 16 GiB less 400 MiB is 15.609 GiB, hence
  // 15.6GB.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0KB"},
      {1023, "0KB"},
      {1024, "1KB"},
      {MiB - 1, "1023KB"},
      {MiB, "1MB"},
      {512 * MiB, "512MB"},
      {MiB + MiB / 2, "1.5MB"},
      {GiB - 1, "1024.0MB"},
      {GiB, "1GB"},
      {GiB + GiB / 2, "1.5GB"},
      {16 * GiB, "16GB"},
      {16 * GiB + MiB, "16.0GB"},
      {16 * GiB - 400 * MiB, "15.6GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(AGPCMInfoRequest::_memoryStringForBytes(c.bytes), c.text) << c.bytes;
}

TEST(PCMInfoRequest, ImagesFromBytes) {
  auto image = AGPCMInfoRequest::imageWithData(png(170, 170));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 170);
  EXPECT_FALSE(AGPCMInfoRequest::imageWithData(platform::Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
  EXPECT_FALSE(AGPCMInfoRequest::imageWithData(platform::Data{}));
  // Half a PNG still begins with the PNG signature, so recognising the format is not enough: data
  // that stops early must give no image.
  platform::Data cut = png(20, 20);
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(AGPCMInfoRequest::imageWithData(cut));
}

// A centre that has no GUID (no back end at all): every command that names the device, and every
// command without a union id, fails without being sent, asynchronously on the main queue.
TEST(PCMInfoRequest, ACommandWithoutItsIdentityIsNotSent) {
  TestRoot root;
  ZULPelagonCenterConfiguration config;
  auto center = ZULPelagonCenter::create(config);
  // An absent GUID and an empty one both count as none. With a GUID the first three commands below
  // would have their identity, and the test would prove nothing.
  ASSERT_FALSE(center->GUID() && !center->GUID()->empty());
  // Capturing starts before the first command, so that the checks at the end cover whatever the
  // commands log.
  platform::log::Capture log;

  int done = 0;
  // Shared by all five completions. It holds the test's locals by reference, so the test has to
  // wait for every completion before it returns.
  auto onMain = [&] {
    EXPECT_TRUE(platform::dispatch::Queue::main().isCurrent());
    ++done;
  };
  bool returned = false;
  // The caller's only reference to the request ends with this statement, so the completion has to
  // arrive without the caller keeping the request alive.
  std::make_shared<AGPCMInfoRequest>(center)->generateQRCodeForPageDestination(
      "page-bind/bind/index", [&](std::optional<QImage> image, std::optional<platform::Error> e) {
        EXPECT_TRUE(returned) << "called before the call returned";
        EXPECT_FALSE(image);
        EXPECT_TRUE(isNoIdentity(e)) << (e ? e->description() : "no error");
        onMain();
      });
  // Set only after the call is back; a completion run inside the call would still see false.
  returned = true;
  std::make_shared<AGPCMInfoRequest>(center)->reportDeviceInfoWithCompletion([&](std::optional<platform::Error> e) {
    EXPECT_TRUE(isNoIdentity(e));
    onMain();
  });
  // The union id is given here, so the missing GUID alone must stop the command.
  std::make_shared<AGPCMInfoRequest>(center)->unbindNatter("U1", "123456", [&](bool ok, std::optional<platform::Error> e) {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(isNoIdentity(e));
    onMain();
  });
  // No union id: not sent even where a GUID would not be needed.
  std::make_shared<AGPCMInfoRequest>(center)->checkNatterUnbindPasswordExist("", [&](bool exists, std::optional<platform::Error> e) {
    EXPECT_FALSE(exists);
    EXPECT_TRUE(isNoIdentity(e));
    onMain();
  });
  std::make_shared<AGPCMInfoRequest>(center)->requestLetterWithUnionID(
      "", [&](std::optional<std::string> letter, std::optional<platform::Error> e) {
        EXPECT_FALSE(letter);
        EXPECT_TRUE(isNoIdentity(e));
        onMain();
      });
  // Five is one completion for each command above; the main loop has to turn for them to run.
  ASSERT_TRUE(spinUntil([&] { return done == 5; }));
  EXPECT_TRUE(center->runQueue().empty() && center->waitQueue().empty()) << "nothing was queued for the back end";
  // The password passed to unbindNatter must stay out of the log even when the command fails
  // before it is sent.
  EXPECT_FALSE(log.contains("123456"));
  EXPECT_FALSE(log.contains("e10adc3949ba59abbe56e057f20f883e"));
}

// A toast says what went wrong in the page's language, the code after it; never a platform's
// error domain.
TEST(PCMInfoRequest, AnErrorIsSaidInThePagesLanguage) {
  platform::Dictionary refused;
  // The server's own message travels in the error's user information. The two rows with code 1001
  // differ only in this: with it the text contains "busy", without it the reason stands alone.
  refused.set(platform::Value(std::string(kAGPCMInfoRequestMsgKey)), platform::Value(std::string("busy")));
  // The reason depends on the domain as well as the code, and the code follows in full-width
  // brackets. A domain that is not recognised falls back to a general network text, as
  // SomeOtherDomain with code 3 shows.
  struct Case {
    platform::Error error;
    const char* text;
  } cases[] = {
      {{std::string(platform::net::kUrlErrorDomain), platform::net::kUrlErrorCannotConnectToHost}, "无法连接到服务器（-1004）"},
      {{std::string(platform::net::kUrlErrorDomain), platform::net::kUrlErrorTimedOut}, "连接超时（-1001）"},
      {{std::string(platform::net::kUrlErrorDomain), platform::net::kUrlErrorNotConnectedToInternet}, "网络未连接（-1009）"},
      {{std::string(platform::net::kUrlErrorDomain), platform::net::kUrlErrorServerCertificateUntrusted}, "安全连接失败（-1202）"},
      {{std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestRetCodeError, refused}, "服务器拒绝了请求：busy（1001）"},
      {{std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestRetCodeError}, "服务器拒绝了请求（1001）"},
      {{std::string(kAGPCMInfoRequestErrorDomain), kAGPCMInfoRequestNoIdentityError}, "设备尚未在服务器登记（1003）"},
      {{std::string(kZULPelagonRequestErrorDomain), kZULPelagonRetCodeResponseDataError}, "服务器的回应有误（-104）"},
      {{std::string(kZULPelagonRequestErrorDomain), kZULPelagonRetCodeTimeout}, "服务器未及时响应（-10001）"},
      {{std::string(kZULPelagonErrorDomain), 7}, "设备未能在服务器登记（7）"},
      {{"SomeOtherDomain", 3}, "网络异常（3）"},
  };
  for (const Case& c : cases) {
    std::string text = AGPCMErrorReason(c.error);
    EXPECT_EQ(text, c.text) << c.error.domain << " " << c.error.code;
    // Catches a domain name leaking into the toast, which SomeOtherDomain would reveal if it were
    // copied into the text.
    EXPECT_EQ(text.find("Domain"), std::string::npos) << text;
  }
}
