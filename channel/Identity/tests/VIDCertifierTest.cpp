// The VID ticket: what the keychain holds at start and what becomes of it, when a ticket is asked
// for, how waiting VID requests are answered, and every way a reply can fail. The centre is real,
// with the core tests' fake transport and server; the keychain is the test root's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/Core/ZULPelagonPaths.h"
#include "channel/Core/testing/ChannelTesting.h"
#include "channel/Core/tests/CoreTestSupport.h"
#include "channel/Identity/ZULPelagonVIDCertifier.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "channel/Wire/ZUL_MVendorIDBase.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

namespace {

using coretest::CSTessik;
using coretest::pump;
using coretest::SCTessik;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKeychainGroup = "Q7XW2LM4PZ.com.veltrano.shared";

Bytes ticketReply(const std::string& ticket) {
  ZUL_MVendorIDBase::SCVIDBaseStruct inner;
  inner.ticket = ticket;
  ZUL_MVendorIDBase::SCVIDBase outer;
  ZULPelagonSerializeVellObject(inner, outer.data);
  Bytes b;
  ZULPelagonSerializeVellObject(outer, b);
  return b;
}

Bytes VIDReply(const std::string& vid) {
  ZUL_MVendorIDBase::SCGetOpenidByTicket r;
  r.vid = vid;
  Bytes b;
  ZULPelagonSerializeVellObject(r, b);
  return b;
}

struct VIDTest : ::testing::Test, coretest::FakeBackEnd {
  std::shared_ptr<ZULPelagonVIDCertifier> certifier;
  std::shared_ptr<ZULPelagonCenter> center;
  // The bodies the back end answers 5010 and 5011 with; nothing: the item is left unanswered.
  std::optional<Bytes> ticketAnswer = ticketReply("TICKET-NEW");
  std::optional<Bytes> VIDAnswer = VIDReply("VID-1");
  std::vector<std::pair<int32_t, Bytes>> received;  // command, body
  std::vector<std::string> envelopeTickets;

  void SetUp() override {
    pump();
    server.key.configure(config);
    config.setRequiresVID(true);
    config.setKeychainAccessGroup(kKeychainGroup);
    config.setCustomerID("CUST7");
    server.answer = [this](const CSTessik& item, int) -> std::optional<SCTessik> {
      received.emplace_back(item.cmd, item.body);
      envelopeTickets.push_back(server.requests.back().body.info.vidTicket.ticket);
      if (item.cmd == 5010) return ticketAnswer ? std::optional(envelopetest::answerTo(item, *ticketAnswer)) : std::nullopt;
      if (item.cmd == 5011) return VIDAnswer ? std::optional(envelopetest::answerTo(item, *VIDAnswer)) : std::nullopt;
      return envelopetest::answerTo(item);
    };
  }
  void TearDown() override {
    pump();
    center.reset();
    certifier.reset();
    pump();
  }

  ZULKeychainItemWrapper privateItem() { return ZULKeychainItemWrapper(kZULPelagonVIDKeychainIdentifier, std::nullopt); }
  ZULKeychainItemWrapper sharedItem() { return ZULKeychainItemWrapper("ZULPelagonVID:CUST7", std::string(kKeychainGroup)); }
  static void store(ZULKeychainItemWrapper item, const std::string& ticket) {
    ASSERT_TRUE(item.setObject(platform::Value(ticket), platform::keychain::kSecValueData));
  }
  static std::string stored(const ZULKeychainItemWrapper& item) {
    platform::Value value = item.objectForKey(platform::keychain::kSecValueData);
    const std::string* s = value.asString();
    return s ? *s : std::string();
  }

  void start() {
    ZULPelagonCenterComponents c;
    c.hostListManager = [this](ZULPelagonCenter&) { return hostList; };
    c.VIDCertifier = [this](ZULPelagonCenter& centre) {
      certifier = ZULPelagonVIDCertifier::initWithPelagonCenter(centre);
      return certifier;
    };
    center = ZULPelagonCenter::create(config, c);
    pump();
  }
  int sent(int32_t cmd) const {
    return int(std::count_if(received.begin(), received.end(), [&](const auto& r) { return r.first == cmd; }));
  }
};

TEST_F(VIDTest, StartReconcilesTheStoredTicketsAndAsksOnlyWhenNoneIsStored) {
  struct Case {
    const char* name;
    std::string privateTicket, sharedTicket;  // "" : the item holds nothing
    bool requiresVID;
    std::string ticket;  // what the certifier then gives
    std::string privateAfter, sharedAfter;
    int ticketRequests;
  };
  const Case cases[] = {
      {"both alike", "T-A", "T-A", true, "T-A", "T-A", "T-A", 0},
      {"both differ: the shared one wins", "T-P", "T-S", true, "T-S", "T-P", "T-S", 0},
      {"only the private one: copied to the shared item", "T-P", "", true, "T-P", "T-P", "T-P", 0},
      {"only the shared one: copied to the private item", "", "T-S", true, "T-S", "T-S", "T-S", 0},
      {"none: a ticket is requested and stored in both", "", "", true, "TICKET-NEW", "TICKET-NEW", "TICKET-NEW", 1},
      {"none, VID not required: nothing is sent", "", "", false, "", "", "", 0},
      {"only the private one, VID not required: still copied", "T-P", "", false, "T-P", "T-P", "T-P", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    privateItem().resetKeychainItem();
    sharedItem().resetKeychainItem();
    if (!c.privateTicket.empty()) store(privateItem(), c.privateTicket);
    if (!c.sharedTicket.empty()) store(sharedItem(), c.sharedTicket);
    received.clear();
    config.setRequiresVID(c.requiresVID);
    start();
    EXPECT_EQ(certifier->ticket().value_or(""), c.ticket);
    EXPECT_EQ(stored(privateItem()), c.privateAfter);
    EXPECT_EQ(stored(sharedItem()), c.sharedAfter);
    EXPECT_EQ(sent(5010), c.ticketRequests);
    EXPECT_EQ(sent(5011), 0);  // nobody asked for the VID
    EXPECT_FALSE(certifier->isUpdatingTicket());
    center.reset();
    certifier.reset();
    pump();
  }
}

TEST_F(VIDTest, TheTicketRequestCarriesTheStoredTicketsAndEveryEnvelopeTheCurrentOne) {
  // Both items hold differing tickets: the request of a new one names both, and envelopes carry the
  // shared one.
  store(privateItem(), "T-P");
  store(sharedItem(), "T-S");
  start();
  certifier->_requestTicketWithCompletionHandler([](auto, auto) {});
  pump();
  ASSERT_EQ(sent(5010), 1);
  ZUL_MVendorIDBase::CSVIDBase outer;
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(outer, received.back().second));
  EXPECT_EQ(outer.type, 2);
  ZUL_MVendorIDBase::CSVIDBaseIOSStruct inner;
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(inner, outer.data));
  EXPECT_EQ(inner.sharedTicket, "T-S");
  EXPECT_EQ(inner.ticket, "T-P");
  EXPECT_EQ(inner.regist.userInfo.guidVersion, ZUL_MIOSGUID::CSIosRegist().userInfo.guidVersion);
  EXPECT_EQ(envelopeTickets.back(), "T-S");
}

TEST_F(VIDTest, WaitingRequestsAreAnsweredTogetherInOrderByOneLookup) {
  start();  // no ticket stored: the start-up request runs
  ASSERT_EQ(sent(5010), 1);
  received.clear();
  certifier->_resetVID();
  ASSERT_FALSE(certifier->ticket());
  EXPECT_EQ(stored(privateItem()), "");

  std::vector<std::string> answers;
  certifier->fetchVID([&](auto vid, auto error) { answers.push_back("first " + vid.value_or("-") + (error ? " error" : "")); });
  certifier->fetchVID([&](auto vid, auto error) { answers.push_back("second " + vid.value_or("-") + (error ? " error" : "")); });
  EXPECT_TRUE(certifier->isUpdatingTicket());
  EXPECT_EQ(certifier->countOfVIDCompletions(), 2u);
  pump();
  EXPECT_EQ(sent(5010), 1);
  EXPECT_EQ(sent(5011), 1);
  EXPECT_EQ(answers, (std::vector<std::string>{"first VID-1", "second VID-1"}));
  EXPECT_EQ(certifier->countOfVIDCompletions(), 0u);
  // The lookup sent the new ticket, in its body and in its envelope.
  ZUL_MVendorIDBase::CSGetOpenidByTicket lookup;
  ASSERT_TRUE(ZULPelagonDeserializeVellObject(lookup, received.back().second));
  EXPECT_EQ(lookup.type, 2);
  EXPECT_EQ(lookup.ticket, "TICKET-NEW");
  EXPECT_EQ(envelopeTickets.back(), "TICKET-NEW");

  // With a ticket at hand a later request goes straight to the lookup.
  certifier->fetchVID(nullptr);
  certifier->fetchVID([&](auto vid, auto) { answers.push_back("third " + vid.value_or("-")); });
  pump();
  EXPECT_EQ(sent(5010), 1);
  EXPECT_EQ(sent(5011), 2);
  EXPECT_EQ(answers.back(), "third VID-1");
}

TEST_F(VIDTest, FailedRepliesAnswerEveryWaitingRequestWithTheirCode) {
  start();
  received.clear();
  struct Case {
    const char* name;
    bool haveTicket;
    std::optional<Bytes> ticketBody, VIDBody;
    std::string domain;
    int64_t code;
    int lookups;
  };
  const std::string vidDomain(kZULPelagonVIDErrorDomain);
  const Case cases[] = {
      {"the ticket reply holds no ticket", false, ticketReply(""), VIDReply("V"), vidDomain, -1011, 0},
      {"the ticket reply does not decode", false, Bytes{0xff, 0x01}, VIDReply("V"), vidDomain, -1014, 0},
      {"the ticket reply is empty", false, Bytes{}, VIDReply("V"), vidDomain, -1014, 0},
      // With a ticket at hand each request makes its own lookup; the first answer serves both.
      {"the VID reply holds no VID", true, ticketReply("T"), VIDReply(""), vidDomain, -1012, 2},
      {"the VID reply does not decode", true, ticketReply("T"), Bytes{0x0c}, vidDomain, -1014, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    certifier->_resetVID();
    if (c.haveTicket) certifier->_saveTicketToKeychain("T-HAVE", nullptr);
    ticketAnswer = c.ticketBody;
    VIDAnswer = c.VIDBody;
    received.clear();
    std::vector<std::optional<platform::Error>> errors;
    for (int i = 0; i < 2; ++i)
      certifier->fetchVID([&](auto vid, auto error) {
        EXPECT_FALSE(vid);
        errors.push_back(error);
      });
    pump();
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->domain, c.domain);
      EXPECT_EQ(e->code, c.code);
    }
    EXPECT_EQ(sent(5011), c.lookups);
    EXPECT_FALSE(certifier->isUpdatingTicket());
  }
}

TEST_F(VIDTest, ATicketThatCannotBeStoredStillServesThisRun) {
  // The keychain cannot be written (its file is a folder): neither item can be set up, the saved
  // ticket is reported as stored nowhere, and the received one lives on in memory.
  std::string keychain = platform::root::inHome(ZULPelagonHomeDirectory(), "Library/Keychains/login.keychain.plist");
  ASSERT_TRUE(platform::fs::createDirectories(keychain).ok());
  start();
  EXPECT_FALSE(certifier->hasPrivateKeychainItem());
  EXPECT_FALSE(certifier->hasSharedKeychainItem());
  EXPECT_EQ(sent(5010), 1);
  EXPECT_EQ(certifier->temporaryTicket(), "TICKET-NEW");
  EXPECT_EQ(certifier->ticket(), "TICKET-NEW");
  platform::Error error("", 0);
  EXPECT_FALSE(certifier->_saveTicketToKeychain("OTHER", &error));
  EXPECT_EQ(error.domain, std::string(kZULPelagonVIDErrorDomain));
  EXPECT_EQ(error.code, -1002);
  std::optional<std::string> vid;
  certifier->fetchVID([&](auto v, auto) { vid = v; });
  pump();
  EXPECT_EQ(vid, "VID-1");
}

TEST_F(VIDTest, AnsweredWithTheCertifierUnlocked) {
  start();
  pump();
  ASSERT_TRUE(certifier->ticket());
  // The completion waits for another thread that reads the certifier's state: it gets through
  // only when the certifier's lock is not held around the completion. The deadline turns a held
  // lock into a failure instead of a hang.
  std::optional<std::string> seenElsewhere;
  bool gotThrough = false;
  auto owner = certifier;
  certifier->fetchVID([&](auto, auto) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    std::thread([owner, done] { done->set_value(owner->ticket()); }).detach();
    gotThrough = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (gotThrough) seenElsewhere = answer.get();
  });
  pump();
  EXPECT_TRUE(gotThrough);
  EXPECT_EQ(seenElsewhere, certifier->ticket());
}

}  // namespace
