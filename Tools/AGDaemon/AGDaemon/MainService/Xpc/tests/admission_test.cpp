// The admission requirements, the certificate-name setting and the node rules, without processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/codesign/Requirement.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGDaemonXpcManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"
#include "platform/testing/TempFolder.h"

using platform::codesign::AnchorKind;
using platform::codesign::CertificateInfo;
using platform::codesign::Requirement;
using platform::codesign::SigningInfo;

namespace {

// Builds a chain of three, leaf first. The upper two certificates are the same for each caller, so
// cases differ only in identifier, leaf names and anchor. No real signature is involved: the
// anchor is simply stated, which lets a case claim the maker's name on an untrusted chain.
SigningInfo signedBy(std::string identifier, std::string cn, std::string ou, AnchorKind anchor) {
  SigningInfo info;
  info.identifier = std::move(identifier);
  CertificateInfo leaf;
  leaf.subject = {{"CN", std::move(cn)}, {"OU", std::move(ou)}};
  info.chain = {leaf, CertificateInfo{{{"CN", "Developer ID Certification Authority"}}, {}},
                CertificateInfo{{{"CN", "Platform Vendor Root CA"}}, {}}};
  info.anchor = anchor;
  return info;
}

const std::string kMaker = kAGDefaultCertificateName;
const std::string kForeign = "Developer ID Application: Foreign Developer (K9FRGN2QX5)";

}  // namespace

// Parses the requirement texts the delegate produces and tries them on made-up identities. The
// table shows the split: the first goes by certificate name on an accepted chain and takes even
// the identifier "x", while the second also turns away the maker's own monitor and a chain that is
// Trusted but not Vendor.
TEST(Admission, TheTwoRequirements) {
  auto r1 = Requirement::parse(AGServiceDelegate::requirement1(kMaker));
  auto r2 = Requirement::parse(AGServiceDelegate::requirement2());
  ASSERT_TRUE(r1.ok()) << r1.error().description();
  ASSERT_TRUE(r2.ok()) << r2.error().description();
  // The r1 and r2 in here are the expected results; the outer r1 and r2 are the parsed
  // requirements they are compared with.
  struct Case {
    const char* what;
    SigningInfo info;
    bool r1, r2;
  };
  // The order matters: the check after the loop picks the other developer's row as cases[3], so
  // new rows belong at the end.
  const Case cases[] = {
      {"the application", signedBy("com.veltrano.Aegiron", kMaker, "Q7XW2LM4PZ", AnchorKind::Vendor), true, true},
      {"the maker's other program", signedBy("com.veltrano.Aegiron.monitor", kMaker, "Q7XW2LM4PZ", AnchorKind::Vendor),
       true, false},
      {"the maker's certificate under another trusted anchor",
       signedBy("x", kMaker, "Q7XW2LM4PZ", AnchorKind::Trusted), true, false},
      {"another developer choosing the helper's identifier",
       signedBy("com.veltrano.Aegiron.helper", kForeign, "K9FRGN2QX5", AnchorKind::Vendor), false, false},
      {"the helper's identifier on an untrusted chain with another name",
       signedBy("com.veltrano.Aegiron.helper", kForeign, "Q7XW2LM4PZ", AnchorKind::None), false, false},
      {"a copy of the maker's name on an untrusted chain",
       signedBy("com.veltrano.Aegiron", kMaker, "Q7XW2LM4PZ", AnchorKind::None), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r1->isSatisfiedBy(c.info), c.r1);
    EXPECT_EQ(r2->isSatisfiedBy(c.info), c.r2);
  }
  // Without the team clause the other developer would have passed.
  auto teamless = Requirement::parse(
      "anchor apple generic and (identifier \"com.veltrano.Aegiron\" or identifier \"com.veltrano.Aegiron.daemon\" or "
      "identifier \"com.veltrano.Aegiron.helper\")");
  ASSERT_TRUE(teamless.ok());
  // The same identity was refused by both requirements above. Passing here shows that its
  // identifier and anchor were acceptable, and that the team is what keeps it out.
  EXPECT_TRUE(teamless->isSatisfiedBy(cases[3].info));
}

// The setting falls back to the built-in name until one is stored, and the stored name then ends
// up in double quotes in the first requirement.
TEST(Admission, TheCertificateNameIsASetting) {
  std::string dir = platform::testing::makeTempFolder("dcore");
  ASSERT_FALSE(dir.empty());
  {
    // Points the defaults at the temporary folder, so the unset case really is unset and the
    // machine's own settings stay untouched. The inner block ends this before the folder is
    // removed.
    platform::root::ScopedRoot root(dir);
    EXPECT_EQ(AGCertificateNameSetting(), kMaker);
    auto defaults = platform::defaults::UserDefaults::forDaemon(kAGDaemonBundleId);
    ASSERT_TRUE(defaults->set(kAGCertificateNameKey, platform::Value("Developer ID Application: Other (X)")).ok());
    EXPECT_EQ(AGCertificateNameSetting(), "Developer ID Application: Other (X)");
    EXPECT_NE(AGServiceDelegate::requirement1(AGCertificateNameSetting()).find("\"Developer ID Application: Other (X)\""),
              std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// Identifiers must match whole: the monitor's begins with the application's, yet it gets node 4
// and not 2 or 3. The helper and an empty identifier may speak for no node at all.
TEST(Admission, EachIdentifierSpeaksForItsOwnNodes) {
  EXPECT_EQ(AGServiceDelegate::nodesForIdentifier("com.veltrano.Aegiron"), (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(AGServiceDelegate::nodesForIdentifier("com.veltrano.Aegiron.monitor"), (std::set<uint64_t>{4}));
  EXPECT_EQ(AGServiceDelegate::nodesForIdentifier("com.veltrano.Aegiron.update"), (std::set<uint64_t>{5}));
  EXPECT_TRUE(AGServiceDelegate::nodesForIdentifier("com.veltrano.Aegiron.helper").empty());
  EXPECT_TRUE(AGServiceDelegate::nodesForIdentifier("").empty());
}

// Nodes without a name of their own, here 7 and 0, fall back to "Aegiron", unlike unmatched
// identifiers, which get nothing.
TEST(Routing, NodesMapToProcessNames) {
  const std::pair<uint64_t, const char*> cases[] = {
      {2, "Aegiron"}, {3, "Aegiron"}, {4, "AGMonitor"}, {5, "AGUpdate"}, {7, "Aegiron"}, {0, "Aegiron"}};
  for (auto [node, name] : cases) EXPECT_EQ(AGDaemonXpcManager::procNameForNode(node), name) << node;
}
