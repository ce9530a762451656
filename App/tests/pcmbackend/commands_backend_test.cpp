// The parental-control commands against the channel's test back end over HTTPS, with the channel
// set up the way the application sets it up (ZULPelagonInitialize on a settings file, the master
// centre): the QR image and its cache under the GUID, the back end's refusals (retCode, empty
// buffer, bytes that make no image, a delay), Base64 in lines, the device report, the password
// check without the password in any log or file, the password's existence, the letter, and errors
// of the channel passed on unchanged.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>

#include <cctype>
#include <unistd.h>
#include <QByteArray>
#include <filesystem>
#include <fstream>

#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "App/ParentalControlMode/Request/AGPCMDatabase.h"
#include "App/ParentalControlMode/Request/AGPCMInfoRequest.h"
#include "App/Testing/ChannelSettings.h"
#include "App/Testing/SqliteQuery.h"
#include "Tools/AGPelagon/ZULPelagonInitialize.h"
#include "channel/Core/ZULPelagonCenter.h"
#include "channel/Core/ZULPelagonError.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "peers/backend/testing/BackendServer.h"
#include "platform/memory/FreeMemory.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/sysinfo/SystemInfo.h"
#include "platform/root/Root.h"

namespace fs = std::filesystem;
using platform::Error;

namespace {

// One back end and one master centre for the whole program, as in the application.
class Channel : public ::testing::Environment {
 public:
  static Channel* instance;
  platform::testing::TempDir rootDir, serverDir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::unique_ptr<backend::BackendServer> server;

  void SetUp() override {
    instance = this;
    root = std::make_unique<platform::root::ScopedRoot>(rootDir.path());
    channeltest::network();
    auto options = backend::buildOptions(serverDir.path());
    options.certFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.pem";
    options.keyFile = std::string(AEGIRON_TLS_TEST_CA_DIR) + "/server.key";
    auto started = backend::BackendServer::start(options);
    ASSERT_TRUE(started) << started.error().description();
    server = std::move(started.value());
    std::string settings = rootDir.path() + "/channel.plist";
    platform::Dictionary d = channelSettingsFor(*server, std::string(AEGIRON_TLS_TEST_CA_DIR) + "/ca.pem");
    ASSERT_TRUE(platform::plist::writeFile(settings, platform::Value(d), platform::plist::Format::Xml));
    ZULPelagonInitializeOptions init;
    init.bundlePath = platform::root::under(rootDir.path(), "/Applications/Aegiron.app");
    init.settingsPath = settings;
    auto status = ZULPelagonInitialize(init);
    ASSERT_TRUE(status) << status.error().description();
    ASSERT_TRUE(channeltest::spinUntil([] {
      auto guid = ZULPelagonCenter::masterCenter()->GUID();
      return guid && !guid->empty();
    })) << "no GUID";
    channeltest::spinBriefly();  // what the registration posts
  }
  // Everything goes here, before the program's statics (the root among them) end.
  void TearDown() override {
    channeltest::spinBriefly();
    server.reset();
    root.reset();
  }
};
Channel* Channel::instance = nullptr;
const auto* kChannel = ::testing::AddGlobalTestEnvironment(new Channel);

struct CommandsTest : ::testing::Test {
  backend::BackendServer& server = *Channel::instance->server;
  std::shared_ptr<ZULPelagonCenter> center = ZULPelagonCenter::masterCenter();
  int since = 0;

  void SetUp() override {
    ASSERT_TRUE(Channel::instance && Channel::instance->server);
    server.post("/knobs/clear");
    since = server.journalLast();
  }
  std::string guid() const { return center->GUID().value_or(""); }
  std::string root(const std::string& absolute) const { return Channel::instance->rootDir.path() + absolute; }
  void post(const std::string& path, const std::string& json) {
    auto r = server.post(path, json);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  }
  // Journal entries of a command since the test began (or since `from`).
  std::vector<std::string> items(int cmd, int from = -1) const {
    return server.journal("kind=item&cmd=" + std::to_string(cmd), from < 0 ? since : from);
  }
  std::string sqlite(const std::string& query) const { return sqliteQuery(AGPCMDatabase::defaultFilePath(), query); }
  void write(const std::string& absolute, const std::string& text) {
    fs::path p = root(absolute);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  struct QR {
    bool done = false, onMain = false, returnedFirst = false;
    std::optional<QImage> image;
    std::optional<Error> error;
  };
  QR qr(const std::string& page) {
    auto out = std::make_shared<QR>();
    auto returned = std::make_shared<bool>(false);
    AGPCMInfoRequest::masterRequest()->generateQRCodeForPageDestination(
        page, [out, returned](std::optional<QImage> image, std::optional<Error> error) {
          out->done = true;
          out->onMain = platform::dispatch::Queue::main().isCurrent();
          out->returnedFirst = *returned;
          out->image = std::move(image);
          out->error = std::move(error);
        });
    *returned = true;
    EXPECT_TRUE(channeltest::spinUntil([&] { return out->done; })) << page;
    return *out;
  }
  template <class T>
  struct Result {
    bool done = false;
    T value{};
    std::optional<Error> error;
  };
  // Runs one command and turns the main loop until its completion came (the state outlives a
  // completion that comes too late).
  template <class T, class Start>
  Result<T> await(Start start) {
    auto r = std::make_shared<Result<T>>();
    start(r);
    EXPECT_TRUE(channeltest::spinUntil([&] { return r->done; }));
    return *r;
  }
  Result<bool> unbind(const std::string& unionID, std::string password) {
    return await<bool>([&](auto r) {
      AGPCMInfoRequest::masterRequest()->unbindNatter(unionID, std::move(password), [r](bool ok, std::optional<Error> e) {
        *r = {true, ok, e};
      });
    });
  }
  Result<bool> exists(const std::string& unionID) {
    return await<bool>([&](auto r) {
      AGPCMInfoRequest::masterRequest()->checkNatterUnbindPasswordExist(unionID, [r](bool yes, std::optional<Error> e) {
        *r = {true, yes, e};
      });
    });
  }
  Result<std::optional<std::string>> letter(const std::string& unionID) {
    return await<std::optional<std::string>>([&](auto r) {
      AGPCMInfoRequest::masterRequest()->requestLetterWithUnionID(
          unionID, [r](std::optional<std::string> text, std::optional<Error> e) { *r = {true, text, e}; });
    });
  }
  Result<bool> report() {
    return await<bool>([&](auto r) {
      AGPCMInfoRequest::masterRequest()->reportDeviceInfoWithCompletion([r](std::optional<Error> e) { *r = {true, true, e}; });
    });
  }
  // Turns the main loop until the back end journaled n items of the command.
  bool waitItems(int cmd, size_t n) {
    auto next = std::chrono::steady_clock::now();
    bool matched = false;
    return channeltest::spinUntil([&] {
      if (matched || std::chrono::steady_clock::now() < next) return matched;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      return matched = items(cmd).size() >= n;
    });
  }
};

bool isError(const std::optional<Error>& e, std::string_view domain, int64_t code) {
  return e && e->domain == domain && e->code == code;
}
std::string msgOf(const std::optional<Error>& e) {
  const std::string* m = e ? e->userInfo["msg"].asString() : nullptr;
  return m ? *m : "(no msg)";
}
bool has(const std::string& entry, const std::string& text) { return entry.find(text) != std::string::npos; }
std::string uppercase(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST_F(CommandsTest, TheQRImageComesFromTheBackEndAndIsCachedUnderTheGUID) {
  const std::string page = "page-bind/bind/index";
  const std::string first = guid();
  QR q = qr(page);
  EXPECT_FALSE(q.error) << q.error->description();
  ASSERT_TRUE(q.image);
  EXPECT_EQ(q.image->width(), 116);
  EXPECT_TRUE(q.onMain && q.returnedFirst);
  auto sent = items(4840);
  ASSERT_EQ(sent.size(), 1u);
  for (const std::string& field : std::vector<std::string>{"\"width\":170", "\"autoColor\":1", "\"lineColorR\":0",
                                                          "\"isHyaline\":0", "\"page\":\"" + page + "\"",
                                                          "\"guid\":\"" + first + "\""})
    EXPECT_TRUE(has(sent[0], field)) << field;
  EXPECT_EQ(sqlite("SELECT key_desination, guid, length(image_data) > 100 FROM ag_pcm_database;"),
            page + "|" + first + "|1\n");

  // Again: from the cache, without a command, still after the call returned and on the main queue.
  since = server.journalLast();
  q = qr(page);
  ASSERT_TRUE(q.image);
  EXPECT_TRUE(q.onMain && q.returnedFirst);
  EXPECT_TRUE(items(4840).empty());

  // A new GUID: the same page misses, 4840 goes out again and its image replaces the row.
  center->_reset();
  ASSERT_TRUE(channeltest::spinUntil([&] { return !guid().empty() && guid() != first; }));
  const std::string second = guid();
  since = server.journalLast();
  q = qr(page);
  ASSERT_TRUE(q.image);
  sent = items(4840);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "\"guid\":\"" + second + "\""));
  EXPECT_EQ(sqlite("SELECT key_desination, guid FROM ag_pcm_database;"), page + "|" + second + "\n");
}

TEST_F(CommandsTest, RefusedQRRepliesAndBuffersInLines) {
  // retCode 5: error 1001 with the reply's msg, nothing cached.
  post("/knob", R"({"knob":"reply","cmd":4840,"times":1,"fields":{"retCode":5,"msg":"服务繁忙"}})");
  QR q = qr("pcm-test/retcode");
  EXPECT_FALSE(q.image);
  EXPECT_TRUE(isError(q.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestRetCodeError));
  EXPECT_EQ(msgOf(q.error), "服务繁忙");

  // An empty buffer: 1002 without user information, nothing cached.
  post("/knob", R"({"knob":"reply","cmd":4840,"times":1,"fields":{"buffer":""}})");
  q = qr("pcm-test/empty");
  EXPECT_TRUE(isError(q.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoImageError));
  EXPECT_TRUE(q.error && q.error->userInfo.empty());
  EXPECT_EQ(sqlite("SELECT count(*) FROM ag_pcm_database WHERE key_desination IN ('pcm-test/retcode', 'pcm-test/empty');"),
            "0\n");

  // Bytes that make no image: 1002, and the bytes are cached as they came.
  post("/seed", R"({"qr":[{"page":"pcm-test/noimage","png":"bm90IGFuIGltYWdl"}]})");  // "not an image"
  q = qr("pcm-test/noimage");
  EXPECT_TRUE(isError(q.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoImageError));
  EXPECT_EQ(sqlite("SELECT guid, hex(image_data) FROM ag_pcm_database WHERE key_desination = 'pcm-test/noimage';"),
            guid() + "|6E6F7420616E20696D616765\n");
  // They are not served from the cache: the back end is asked again, and its image replaces them.
  post("/seed", R"({"qr":[{"page":"pcm-test/noimage","text":"now an image"}]})");
  since = server.journalLast();
  q = qr("pcm-test/noimage");
  EXPECT_EQ(items(4840).size(), 1u);
  ASSERT_TRUE(q.image) << (q.error ? q.error->description() : "");
  EXPECT_EQ(sqlite("SELECT hex(substr(image_data, 1, 4)) FROM ag_pcm_database WHERE key_desination = 'pcm-test/noimage';"),
            "89504E47\n");

  // Base64 broken into lines still decodes.
  post("/seed", R"({"qr":[{"page":"pcm-test/lines","text":"in lines","wrap":60}]})");
  since = server.journalLast();
  q = qr("pcm-test/lines");
  ASSERT_TRUE(q.image) << (q.error ? q.error->description() : "");
  auto sent = items(4840);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "\\r\\n")) << "the reply was in lines";
}

TEST_F(CommandsTest, AQRImageLargerThanACodeIsNoImageAndIsNotCached) {
  // An image the size of a code, then one whose bytes pass the bound, then a reply whose text does
  // (line breaks and other characters outside the alphabet around a small image, as the reply has it).
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  auto base64 = [](const std::string& bytes) { return QByteArray(bytes.data(), int(bytes.size())).toBase64().toStdString(); };
  struct Case {
    const char* page;
    std::string seed;  // the back end's image for the page, or its reply's buffer as it is
    bool asReply;
  } cases[] = {
      {"pcm-test/small", base64(png), false},
      {"pcm-test/over-bytes", base64(png + std::string(kAGPCMMaxQRCodeImageBytes, '\0')), false},
      {"pcm-test/over-text", std::string(2 * kAGPCMMaxQRCodeImageBytes, '!') + base64(png), true},
  };
  for (const Case& c : cases) {
    if (c.asReply) post("/knob", R"({"knob":"reply","cmd":4840,"times":1,"fields":{"buffer":")" + c.seed + R"("}})");
    else post("/seed", std::string(R"({"qr":[{"page":")") + c.page + R"(","png":")" + c.seed + R"("}]})");
    QR q = qr(c.page);
    EXPECT_FALSE(q.image) << c.page;
    EXPECT_TRUE(isError(q.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoImageError)) << c.page;
  }
  // The small one is kept as it came (bytes that make no image are); the large ones are not.
  EXPECT_EQ(sqlite("SELECT key_desination, length(image_data) FROM ag_pcm_database WHERE key_desination LIKE 'pcm-test/%' "
                   "AND key_desination IN ('pcm-test/small', 'pcm-test/over-bytes', 'pcm-test/over-text');"),
            "pcm-test/small|8\n");
}

TEST_F(CommandsTest, ADelayedReplyIsCachedWhenItComes) {
  post("/knob", R"({"knob":"delay","cmd":4840,"times":1,"seconds":1})");
  auto done = std::make_shared<int>(0);
  for (const char* page : {"pcm-test/delay-a", "pcm-test/delay-b"})
    AGPCMInfoRequest::masterRequest()->generateQRCodeForPageDestination(
        page, [done](std::optional<QImage> image, std::optional<Error> error) {
          EXPECT_TRUE(image && !error);
          ++*done;
        });
  EXPECT_EQ(sqlite("SELECT count(*) FROM ag_pcm_database WHERE key_desination LIKE 'pcm-test/delay-%';"), "0\n");
  ASSERT_TRUE(channeltest::spinUntil([&] { return *done == 2; }));
  EXPECT_EQ(sqlite("SELECT count(*) FROM ag_pcm_database WHERE key_desination LIKE 'pcm-test/delay-%';"), "2\n");
}

TEST_F(CommandsTest, TheDeviceReportNamesTheModelTheSystemAndTheMemory) {
  write("/sys/class/dmi/id/product_name", "MateBook X Pro\n");
  write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  auto r = report();
  EXPECT_FALSE(r.error);
  auto sent = items(4842);
  ASSERT_EQ(sent.size(), 1u);
  std::string memory = AGPCMInfoRequest::_memoryStringForBytes(platform::sysinfo::physicalMemory());
  for (const std::string& field : std::vector<std::string>{"\"guid\":\"" + guid() + "\"", "\"deviceName\":\"MateBook X Pro\"",
                                                          "\"deviceModel\":\"MateBook X Pro\"", "\"deviceType\":4",
                                                          "\"os\":\"Debian GNU/Linux 12\"", "\"memory\":\"" + memory + "\""})
    EXPECT_TRUE(has(sent[0], field)) << field << "\n" << sent[0];

  // A model without "book" is type 2; a refused report completes without an error but is logged.
  write("/sys/class/dmi/id/product_name", "ThinkPad T14\n");
  post("/knob", R"({"knob":"reply","cmd":4842,"times":1,"fields":{"retCode":3,"msg":"no"}})");
  platform::log::Capture log;
  r = report();
  EXPECT_FALSE(r.error);
  sent = items(4842);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(has(sent[1], "\"deviceType\":2"));
  EXPECT_TRUE(log.contains("report device info refused: retCode 3"));

  // The bridge's initialize reports too.
  AGPCMMainManager manager;
  manager.initialize();
  EXPECT_TRUE(waitItems(4842, 3));
}

// At launch the channel may not have its GUID yet: the report is not sent, and the one made when
// the channel announces the registration (as the application does) carries the new GUID.
TEST_F(CommandsTest, TheDeviceReportWaitsForTheGUIDAndFollowsItsRegistration) {
  auto manager = std::make_shared<AGPCMMainManager>();
  auto registered = std::make_shared<int>(0);
  struct Observer {
    platform::notify::ObserverToken token;
    ~Observer() { platform::notify::NotificationCenter::defaultCenter().removeObserver(token); }
  } observer{platform::notify::NotificationCenter::defaultCenter().addObserver(
      std::string(kZULPelagonCenterDidRegisterGUIDNotification), [manager, registered](const auto&) {
        ++*registered;
        manager->reportDeviceInfo();
      })};
  post("/knob", R"({"knob":"delay","cmd":3,"times":1,"seconds":2})");
  platform::log::Capture log;
  const std::string old = guid();
  center->_reset();
  manager->initialize();
  EXPECT_TRUE(channeltest::spinUntil([&] { return log.contains("report device info: no device GUID yet, not sent"); }));
  ASSERT_TRUE(waitItems(4842, 1));
  EXPECT_GE(*registered, 1);
  auto sent = items(4842);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(guid(), old);
  EXPECT_TRUE(has(sent[0], "\"guid\":\"" + guid() + "\""));
}

TEST_F(CommandsTest, TheGuardianPasswordIsCheckedByItsDigestAndNeverWrittenOut) {
  post("/seed", "{\"unions\":[{\"unionId\":\"U-pw\",\"password\":\"975318\"}],\"bindings\":[{\"guid\":\"" + guid() +
                    "\",\"unionId\":\"U-pw\"}]}");
  platform::log::Capture log;
  auto wrong = unbind("U-pw", "135792");
  EXPECT_FALSE(wrong.value);
  EXPECT_TRUE(isError(wrong.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestRetCodeError));
  EXPECT_EQ(msgOf(wrong.error), "wrong password");
  auto sent = items(4843);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "\"pwd\":\"" + md5String("135792") + "\"")) << "the lower-case digest";
  EXPECT_TRUE(has(sent[0], "\"unionId\":\"U-pw\"") && has(sent[0], "\"guid\":\"" + guid() + "\""));

  auto right = unbind("U-pw", "975318");
  EXPECT_TRUE(right.value);
  EXPECT_FALSE(right.error);
  EXPECT_TRUE(has(server.get("/binding?guid=" + guid()).body, "\"bound\": false")) << "the back end unbound the device";

  // Neither password nor digest in the log, in an error or in any file under the root.
  std::vector<std::string> secrets{"135792", "975318"};
  for (const char* p : {"135792", "975318"}) {
    secrets.push_back(md5String(p));
    secrets.push_back(uppercase(md5String(p)));
  }
  for (const std::string& s : secrets) {
    EXPECT_FALSE(log.contains(s)) << s;
    EXPECT_FALSE(has(wrong.error ? wrong.error->description() : "", s));
    for (auto& entry : fs::recursive_directory_iterator(Channel::instance->rootDir.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(has(content, s)) << s << " in " << entry.path();
    }
  }
}

TEST_F(CommandsTest, ThePasswordsExistenceAndTheLetter) {
  post("/seed", R"({"unions":[{"unionId":"U-a","password":"111111","letter":"好好学习，天天向上~"},{"unionId":"U-b"}]})");
  auto a = exists("U-a");
  EXPECT_TRUE(a.value && !a.error);
  auto b = exists("U-b");
  EXPECT_FALSE(b.value || b.error);
  // The flag is the value's low byte.
  for (auto [value, flag] : {std::pair{256, false}, {257, true}, {1, true}, {-256, false}, {0x7f00, false}, {2, true}}) {
    post("/knob", R"({"knob":"reply","cmd":4845,"times":1,"fields":{"exists":)" + std::to_string(value) + "}}");
    auto answer = exists("U-b");
    EXPECT_EQ(answer.value, flag) << value;
    EXPECT_FALSE(answer.error) << value;
  }
  post("/knob", R"({"knob":"reply","cmd":4845,"times":1,"fields":{"retCode":5,"msg":"稍后再试"}})");
  auto refused = exists("U-a");
  EXPECT_FALSE(refused.value);
  EXPECT_TRUE(isError(refused.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestRetCodeError));
  EXPECT_EQ(msgOf(refused.error), "稍后再试");
  auto unknown = exists("U-nobody");
  EXPECT_FALSE(unknown.value);
  EXPECT_EQ(msgOf(unknown.error), "unknown guardian");

  auto text = letter("U-a");
  EXPECT_EQ(text.value, "好好学习，天天向上~");
  EXPECT_FALSE(text.error);
  auto sent = items(4850);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0], "\"userRoleType\":1") && has(sent[0], "\"unionId\":\"U-a\""));
  // A letter as long as a person may write comes whole; one of megabytes is refused, never handed on.
  const std::string longest(kAGPCMMaxLetterBytes, 'a'), huge(3400 * 1000, 'a');
  post("/seed", R"({"unions":[{"unionId":"U-long","letter":")" + longest + R"("},{"unionId":"U-huge","letter":")" + huge + R"("}]})");
  EXPECT_EQ(letter("U-long").value, longest);
  auto tooLarge = letter("U-huge");
  EXPECT_FALSE(tooLarge.value);
  EXPECT_TRUE(isError(tooLarge.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestTooLargeError));
  auto none = letter("U-nobody");
  EXPECT_FALSE(none.value);
  EXPECT_TRUE(isError(none.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestRetCodeError));

  // No union id: nothing is sent.
  since = server.journalLast();
  EXPECT_TRUE(isError(letter("").error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoIdentityError));
  EXPECT_TRUE(isError(exists("").error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoIdentityError));
  EXPECT_TRUE(isError(unbind("", "123456").error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoIdentityError));
  channeltest::spinBriefly();
  EXPECT_TRUE(items(4850).empty() && items(4845).empty() && items(4843).empty());
}

// The process's resident bytes now.
uint64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

TEST_F(CommandsTest, TheMemoryOfALetterOfMegabytesAndOfARefusedCodeImageGoesBack) {
  // As the application has it once launched: large blocks are mappings of their own.
  ASSERT_TRUE(platform::memory::returnLargeBlocks());
  {
    const std::string huge(3400 * 1000, 'a');
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24u << 20, '\0');
    std::string image = QByteArray(png.data(), int(png.size())).toBase64().toStdString();
    post("/seed", R"({"unions":[{"unionId":"U-huge","letter":")" + huge + R"("}]})");
    post("/seed", R"({"qr":[{"page":"pcm-test/huge-image","png":")" + image + R"("}]})");
  }
  // A letter and a code of ordinary sizes first, so that what the channel keeps anyway is there.
  post("/seed", R"({"unions":[{"unionId":"U-a","letter":"好好学习"}]})");
  EXPECT_EQ(letter("U-a").value, "好好学习");
  uint64_t before = residentBytes();
  for (int round = 0; round < 2; ++round) {
    auto tooLarge = letter("U-huge");
    EXPECT_TRUE(isError(tooLarge.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestTooLargeError));
    QR q = qr("pcm-test/huge-image");
    EXPECT_FALSE(q.image);
    EXPECT_TRUE(isError(q.error, kAGPCMInfoRequestErrorDomain, kAGPCMInfoRequestNoImageError));
  }
  channeltest::spinBriefly();
  uint64_t after = residentBytes();
  std::printf("resident before %llu MB, after the letter and the code image %llu MB\n",
              (unsigned long long)(before >> 20), (unsigned long long)(after >> 20));
  EXPECT_LT(after, before + (16u << 20)) << "the refused answers' memory stays with the process";
}

TEST_F(CommandsTest, ErrorsOfTheChannelReachTheCompletionUnchanged) {
  post("/knob", R"({"knob":"access","cmd":4850,"times":1,"code":7})");
  auto refused = letter("U-a");
  EXPECT_TRUE(isError(refused.error, kZULPelagonDataAccessLayerErrorDomain, 7))
      << (refused.error ? refused.error->description() : "no error");
  post("/knob", R"({"knob":"item_body","cmd":4845,"times":1,"body":"broken"})");
  EXPECT_TRUE(isError(exists("U-a").error, kZULPelagonRequestErrorDomain, kZULPelagonRetCodeDeserializationError));
  post("/knob", R"({"knob":"item_body","cmd":4843,"times":1,"body":"empty"})");
  EXPECT_TRUE(isError(unbind("U-a", "111111").error, kZULPelagonRequestErrorDomain, kZULPelagonRetCodeResponseDataError));
  post("/knob", R"({"knob":"item_body","cmd":4840,"times":1,"body":"broken"})");
  EXPECT_TRUE(isError(qr("pcm-test/broken").error, kZULPelagonRequestErrorDomain, kZULPelagonRetCodeDeserializationError));
}
