// The VID ticket against the test back end, with VID required: the ticket asked for at the first
// start and kept in the keychain, envelopes carrying it, waiting lookups answered in order, and
// nothing sent when VID is not required.
#include <gtest/gtest.h>

#include "channel/Identity/ZULPelagonVIDCertifier.h"
#include "channel/Standard/tests/BackendFixture.h"

namespace {

using namespace backendtest;

struct VIDBackendTest : BackendTest {
  size_t envelopesCarrying(const std::string& ticket, int since = 0) const {
    size_t n = 0;
    for (const std::string& e : server->journal("kind=envelope", since))
      if (e.find("\"vidTicket\":{\"kind\":2,\"ticket\":\"" + ticket + "\"}") != std::string::npos) ++n;
    return n;
  }
  ZULPelagonVIDCertifier& certifier() const { return dynamic_cast<ZULPelagonVIDCertifier&>(*center->VIDCertifier()); }
};

TEST_F(VIDBackendTest, TicketAtFirstStartThenLookupsInOrder) {
  startServer();
  config.setRequiresVID(true);
  config.setKeychainAccessGroup("Q7XW2LM4PZ.com.veltrano.shared");
  config.setCustomerID("CUST7");
  startCenter();
  ASSERT_TRUE(waitJournal("kind=item&cmd=5010", 1));
  ASSERT_TRUE(channeltest::spinUntil([&] { return certifier().ticket().has_value(); }));
  EXPECT_EQ(certifier().ticket(), "TICKET000001");
  EXPECT_EQ(certifier().privateTicket(), "TICKET000001");
  EXPECT_EQ(certifier().sharedTicket(), "TICKET000001");
  // The request named no ticket, and left the registration at its defaults.
  auto asked = server->journal("kind=item&cmd=5010");
  EXPECT_NE(asked[0].find("\"sharedTicket\":\"\""), std::string::npos) << asked[0];

  std::vector<std::string> answers;
  center->fetchVID([&](auto vid, auto error) { answers.push_back("1 " + vid.value_or(error ? "error" : "-")); });
  center->fetchVID([&](auto vid, auto error) { answers.push_back("2 " + vid.value_or(error ? "error" : "-")); });
  ASSERT_TRUE(channeltest::spinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"1 VID000001", "2 VID000001"}));
  EXPECT_GE(envelopesCarrying("TICKET000001"), 1u);

  // A restart loads the stored ticket: no new one is asked for, and envelopes carry it.
  restartCenter();
  int since = server->journalLast();
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=5010"), 1u);
  EXPECT_GE(envelopesCarrying("TICKET000001", since), 1u);
}

TEST_F(VIDBackendTest, NotRequiredSendsNothing) {
  startServer();
  config.setRequiresVID(false);
  startCenter();
  EXPECT_EQ(describe(send()), "ok");
  EXPECT_EQ(count("kind=item&cmd=5010"), 0u);
  EXPECT_EQ(count("kind=item&cmd=5011"), 0u);
  EXPECT_FALSE(certifier().ticket());
}

}  // namespace
