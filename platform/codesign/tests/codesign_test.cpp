#include "aegiron_build_paths.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/FakeCodeSigning.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SecTask.h"
#include "platform/codesign/testing/TracedProgram.h"
#include "platform/root/Root.h"

using namespace platform::codesign;
namespace fs = std::filesystem;

namespace {

const std::string kMakerCN = "Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)";
const std::string kR1 = "anchor trusted and certificate leaf [subject.CN] = \"" + kMakerCN + "\"";
const std::string kR2 =
    "anchor apple generic and (identifier \"com.veltrano.Aegiron\" or identifier \"com.veltrano.Aegiron.daemon\" "
    "or identifier \"com.veltrano.Aegiron.helper\")";
const std::string kR2Team = kR2 + " and certificate leaf [subject.OU] = \"Q7XW2LM4PZ\"";

CertificateInfo cert(std::vector<std::pair<std::string, std::string>> subject, std::set<std::string> oids = {}) {
  CertificateInfo c;
  c.subject = std::move(subject);
  c.extensionOids = std::move(oids);
  return c;
}

TEST(Requirement, ParsesTheLanguageSubsetAndRefusesTheRest) {
  const char* valid[] = {
      "anchor trusted",
      "anchor apple generic and identifier com.veltrano.Aegiron",
      "identifier = \"a\" or (identifier \"b\" and ! anchor apple)",
      "certificate leaf[subject.CN] = \"x y\" /* comment */",
      ("anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "
       "certificate leaf[field.1.2.840.113635.100.6.1.13] exists"),
      "certificate root [subject.O] = Vendor",
  };
  for (auto t : valid) EXPECT_TRUE(Requirement::parse(t).ok()) << t;
  const char* invalid[] = {
      "", "anchor", "anchor nobody", "identifier", "identifier \"open", "anchor trusted and",
      "(anchor trusted", "certificate leaf subject.CN = x", "certificate leaf [subject.CN]",
      "certificate sideways [subject.CN] = x", "anchor trusted garbage", "/* unterminated",
      "certificate leaf [issuer.CN] = x",
  };
  for (auto t : invalid) {
    auto r = Requirement::parse(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().code, errSecCSReqInvalid);
  }
  std::string deep(200, '(');
  EXPECT_FALSE(Requirement::parse(deep + "anchor trusted" + std::string(200, ')')).ok());
}

TEST(Requirement, EvaluatesAgainstSigningInformation) {
  SigningInfo maker;
  maker.identifier = "com.veltrano.Aegiron.helper";
  maker.chain = {cert({{"CN", kMakerCN}, {"OU", "Q7XW2LM4PZ"}}, {"1.2.840.113635.100.6.1.13"}),
                 cert({{"CN", "Developer ID Certification Authority"}}, {"1.2.840.113635.100.6.2.6"}),
                 cert({{"CN", "Platform Vendor Root CA"}})};
  maker.anchor = AnchorKind::Vendor;
  SigningInfo foreign = maker;
  foreign.chain[0] = cert({{"CN", "Developer ID Application: Foreign Developer (K9FRGN2QX5)"}, {"OU", "K9FRGN2QX5"}},
                          {"1.2.840.113635.100.6.1.13"});
  SigningInfo rogue = maker;
  rogue.chain.resize(1);
  rogue.anchor = AnchorKind::None;

  struct Case {
    std::string requirement;
    const SigningInfo* info;
    bool satisfied;
  } cases[] = {
      {kR1, &maker, true},
      {kR1, &foreign, false},
      {kR1, &rogue, false},  // same subject, untrusted chain
      {kR2, &maker, true},
      {kR2, &foreign, true},  // the weakness of the identifier-only rule
      {kR2Team, &foreign, false},
      {kR2Team, &maker, true},
      {kR2, &rogue, false},
      {"anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
       "certificate leaf[field.1.2.840.113635.100.6.1.13]",
       &maker, true},
      {"certificate leaf[field.1.2.840.113635.100.6.1.9]", &maker, false},
      {"certificate root [subject.CN] = \"Platform Vendor Root CA\"", &maker, true},
      {"certificate root [subject.CN] = \"Platform Vendor Root CA\"", &rogue, false},
      {"certificate 5 [subject.CN] = x", &maker, false},
      {"! identifier com.veltrano.Aegiron", &maker, true},
  };
  for (auto& c : cases) {
    auto r = Requirement::parse(c.requirement);
    ASSERT_TRUE(r.ok()) << c.requirement << ": " << r.error().localizedDescription();
    EXPECT_EQ(r->isSatisfiedBy(*c.info), c.satisfied) << c.requirement;
  }
}

// A scratch root with the test PKI's vendor anchor installed, and programs signed in it.
class SignedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("codesign-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "etc/aegiron/anchors/vendor");
    fs::create_directories(dir / "etc/aegiron/anchors/trusted");
    fs::copy_file(pki("vendor-root.pem"), dir / "etc/aegiron/anchors/vendor/vendor-root.pem");
    scoped = std::make_unique<platform::root::ScopedRoot>(dir.string());
  }
  void TearDown() override {
    scoped.reset();
    fs::remove_all(dir);
  }
  static std::string pki(const std::string& name) { return std::string(AEGIRON_TEST_PKI) + "/" + name; }
  std::string program(const std::string& name, const std::string& signer, const std::string& identifier) {
    std::string p = (dir / name).string();
    fs::copy_file("/bin/sleep", p);
    if (!signer.empty()) {
      auto st = signProgram(p, identifier, {pki(signer + ".pem"), pki(signer + ".key"), pki(signer + "-chain.pem")});
      EXPECT_TRUE(st.ok()) << st.error().localizedDescription();
    }
    return p;
  }
  bool satisfies(const std::string& path, const std::string& requirement) {
    auto info = checkProgramAtPath(path, TrustStore::system());
    return info.ok() && Requirement::parse(requirement)->isSatisfiedBy(*info);
  }
  fs::path dir;
  std::unique_ptr<platform::root::ScopedRoot> scoped;
};

TEST_F(SignedPrograms, ChainsAndIdentifiersDecideTheRequirements) {
  auto maker = program("maker", "maker", "com.veltrano.Aegiron");
  auto makerOther = program("maker-other", "maker", "org.example.tool");
  auto foreign = program("foreign", "foreign", "com.veltrano.Aegiron.helper");
  auto rogue = program("rogue", "rogue-maker", "com.veltrano.Aegiron");

  auto info = checkProgramAtPath(maker, TrustStore::system());
  ASSERT_TRUE(info.ok()) << info.error().localizedDescription();
  EXPECT_EQ(info->identifier, "com.veltrano.Aegiron");
  EXPECT_EQ(info->anchor, AnchorKind::Vendor);
  ASSERT_EQ(info->chain.size(), 3u);
  EXPECT_EQ(info->chain[0].subjectField("CN"), kMakerCN);

  EXPECT_TRUE(satisfies(maker, kR1));
  EXPECT_TRUE(satisfies(makerOther, kR1));  // R1 does not look at the identifier
  EXPECT_FALSE(satisfies(foreign, kR1));
  EXPECT_TRUE(satisfies(foreign, kR2));
  EXPECT_FALSE(satisfies(foreign, kR2Team));
  EXPECT_TRUE(satisfies(maker, kR2Team));
  EXPECT_FALSE(satisfies(rogue, kR1));
  EXPECT_FALSE(satisfies(rogue, kR2));
  EXPECT_EQ(checkProgramAtPath(rogue, TrustStore::system())->anchor, AnchorKind::None);
}

// Anchors read once judge every check given them as the folders did when read, and a change of
// the folders afterwards reaches only checks that read them again.
TEST_F(SignedPrograms, LoadedAnchorsJudgeAsTheFoldersDidWhenRead) {
  auto maker = program("maker", "maker", "com.veltrano.Aegiron");
  auto rogue = program("rogue", "rogue-maker", "com.veltrano.Aegiron");
  auto loaded = LoadedAnchors::load(TrustStore::system());
  CheckOptions options;
  options.anchors = loaded.get();
  auto withLoaded = [&](const std::string& path) { return checkProgramAtPath(path, TrustStore::system(), options); };
  ASSERT_TRUE(withLoaded(maker).ok());
  EXPECT_EQ(withLoaded(maker)->anchor, AnchorKind::Vendor);
  EXPECT_EQ(withLoaded(rogue)->anchor, AnchorKind::None);

  fs::remove(dir / "etc/aegiron/anchors/vendor/vendor-root.pem");
  EXPECT_EQ(withLoaded(maker)->anchor, AnchorKind::Vendor);
  EXPECT_EQ(checkProgramAtPath(maker, TrustStore::system())->anchor, AnchorKind::None);
}

TEST_F(SignedPrograms, UnsignedTamperedAndMalformedProgramsSatisfyNothing) {
  auto unsignedProgram = program("plain", "", "");
  auto tampered = program("tampered", "maker", "com.veltrano.Aegiron");
  std::ofstream(tampered, std::ios::app) << "x";
  auto garbled = program("garbled", "maker", "com.veltrano.Aegiron");
  std::ofstream(garbled + kSignatureSuffix, std::ios::trunc) << "not a signature";

  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {unsignedProgram, errSecCSUnsigned},
      {tampered, errSecCSSignatureFailed},
      {garbled, errSecCSBadObjectFormat},
      {(dir / "missing").string(), errSecCSNoSuchCode},
  };
  for (auto& c : cases) {
    auto r = checkProgramAtPath(c.path, TrustStore::system());
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
  }
}

TEST_F(SignedPrograms, OnlyACodeSigningLeafSignsCode) {
  // The maker's subject on certificates that may not sign code: a TLS server's, and a
  // certification authority's; and the developer authority itself.
  struct Case {
    const char* signer;
    bool valid;
  } cases[] = {
      {"maker", true},
      {"maker-tls", false},
      {"maker-ca", false},
      {"devid-ca", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.signer);
    auto p = program(std::string("by-") + c.signer, c.signer, "com.veltrano.Aegiron");
    auto info = checkProgramAtPath(p, TrustStore::system());
    EXPECT_EQ(info.ok(), c.valid);
    if (!info.ok()) {
      EXPECT_EQ(info.error().code, errSecCSSignatureFailed);
    }
    EXPECT_EQ(satisfies(p, kR1), c.valid);
    EXPECT_EQ(satisfies(p, "anchor apple generic"), c.valid);
  }
}

TEST_F(SignedPrograms, DigestsAreCachedByFileIdentityAndBoundedInSizeAndTime) {
  auto p = program("cached", "maker", "com.veltrano.Aegiron");
  DigestCache cache;
  CheckOptions options;
  options.cache = &cache;
  ASSERT_TRUE(checkProgramAtPath(p, TrustStore::system(), options).ok());
  EXPECT_EQ(cache.size(), 1u);

  // What the cache holds is what a check believes: a wrong digest under the file's identity fails it.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  cache.insert(DigestCache::Key::of(st), std::string(64, '0'));
  EXPECT_EQ(checkProgramAtPath(p, TrustStore::system(), options).error().code, errSecCSSignatureFailed);

  // Rewritten in place with the same size and its old modification time: the change time differs,
  // so the new bytes are read (and do not match the signature).
  auto q = program("rewritten", "maker", "com.veltrano.Aegiron");
  ASSERT_TRUE(checkProgramAtPath(q, TrustStore::system(), options).ok());
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  {
    std::fstream f(q, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, q.c_str(), times, 0), 0);
  EXPECT_EQ(checkProgramAtPath(q, TrustStore::system(), options).error().code, errSecCSSignatureFailed);

  CheckOptions small;
  small.maxProgramSize = 1024;
  EXPECT_EQ(checkProgramAtPath(p, TrustStore::system(), small).error().code, errSecCSTooBig);
  // Refused before a byte is read: a sparse file far over the bound costs nothing.
  const std::string sparse = (dir / "sparse").string();
  fs::copy_file(p, sparse);
  fs::copy_file(p + kSignatureSuffix, sparse + kSignatureSuffix);
  fs::resize_file(sparse, uint64_t(1) << 30);
  CheckOptions sparseCheck = small;
  sparseCheck.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(checkProgramAtPath(sparse, TrustStore::system(), sparseCheck).error().code, errSecCSTooBig);
  CheckOptions late;
  late.deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(checkProgramAtPath(p, TrustStore::system(), late).error().code, errSecCSTimedOut);
}

// One file touched before every check (a bare change of its modification time) is read again each
// time, and replaces only its own entry: the digests of other programs stay.
TEST_F(SignedPrograms, ATouchedProgramDoesNotPushOtherProgramsOutOfTheCache) {
  auto kept = program("kept", "maker", "com.veltrano.Aegiron");
  auto touched = program("touched", "maker", "com.veltrano.Aegiron");
  DigestCache cache(4);
  CheckOptions options;
  options.cache = &cache;
  ASSERT_TRUE(checkProgramAtPath(kept, TrustStore::system(), options).ok());
  struct stat keptSt {};
  ASSERT_EQ(::stat(kept.c_str(), &keptSt), 0);
  for (int i = 0; i < 10; ++i) {
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);
    ASSERT_TRUE(checkProgramAtPath(touched, TrustStore::system(), options).ok());
  }
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find(DigestCache::Key::of(keptSt)));
  // The touched file's entry holds the stamp of its last reading, not the first.
  struct stat touchedSt {};
  ASSERT_EQ(::stat(touched.c_str(), &touchedSt), 0);
  EXPECT_TRUE(cache.find(DigestCache::Key::of(touchedSt)));
  timespec again[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), again, 0), 0);
  ASSERT_EQ(::stat(touched.c_str(), &touchedSt), 0);
  EXPECT_FALSE(cache.find(DigestCache::Key::of(touchedSt)));
}

// A verdict kept beside a program's digest is given again only while the program, its signature
// file and the anchor files are as they were, and the time lies within the chain's validity. Each
// case keeps a verdict, changes one thing, and checks again.
TEST_F(SignedPrograms, AKeptVerdictStandsOnlyWhileItsFilesAndItsTimeDo) {
  const int64_t settled = int64_t(::time(nullptr)) + 60;  // the files are older than the rule's seconds
  const fs::path vendor = dir / "etc/aegiron/anchors/vendor", trusted = dir / "etc/aegiron/anchors/trusted";
  auto rewriteByte = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& program)> change;
    int64_t at;
    int code;
    AnchorKind anchor;
    const char* identifier;
  } cases[] = {
      {"nothing changed", [](const std::string&) {}, settled, 0, AnchorKind::Vendor, "com.veltrano.Aegiron"},
      {"the program rewritten in place", rewriteByte, settled, errSecCSSignatureFailed, AnchorKind::None, ""},
      {"the program signed again by another maker",
       [&](const std::string& p) {
         ASSERT_TRUE(signProgram(p, "org.example.other", {pki("foreign.pem"), pki("foreign.key"), pki("foreign-chain.pem")}).ok());
       },
       settled, 0, AnchorKind::Vendor, "org.example.other"},
      {"the vendor anchor removed", [&](const std::string&) { fs::remove(vendor / "vendor-root.pem"); }, settled, 0,
       AnchorKind::None, "com.veltrano.Aegiron"},
      {"the vendor anchor moved to the trusted folder",
       [&](const std::string&) { fs::rename(vendor / "vendor-root.pem", trusted / "vendor-root.pem"); }, settled, 0,
       AnchorKind::Trusted, "com.veltrano.Aegiron"},
      {"the vendor anchor's file rewritten with another root",
       [&](const std::string&) {
         fs::copy_file(pki("rogue-root.pem"), vendor / "vendor-root.pem", fs::copy_options::overwrite_existing);
       },
       settled, 0, AnchorKind::None, "com.veltrano.Aegiron"},
      {"judged after the chain's end", [](const std::string&) {}, settled + int64_t(3651) * 86400, 0, AnchorKind::None,
       "com.veltrano.Aegiron"},
      {"judged before the chain's start", [](const std::string&) {}, 1000000000, 0, AnchorKind::None,
       "com.veltrano.Aegiron"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = program("verdict-" + std::to_string(n++), "maker", "com.veltrano.Aegiron");
    DigestCache cache;
    CheckOptions options;
    options.cache = &cache;
    options.at = settled;
    auto first = checkProgramAtPath(p, TrustStore::system(), options);
    ASSERT_TRUE(first.ok()) << first.error().localizedDescription();
    ASSERT_EQ(first->anchor, AnchorKind::Vendor);
    ASSERT_EQ(cache.verdicts(), 1u);

    c.change(p);
    options.at = c.at;
    auto again = checkProgramAtPath(p, TrustStore::system(), options);
    if (c.code) {
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().code, c.code);
    } else {
      ASSERT_TRUE(again.ok()) << again.error().localizedDescription();
      EXPECT_EQ(again->anchor, c.anchor);
      EXPECT_EQ(again->identifier, c.identifier);
      EXPECT_EQ(again->chain.size(), c.anchor == AnchorKind::None ? 1u : 3u);
    }
    fs::remove_all(vendor);
    fs::remove_all(trusted);
    fs::create_directories(vendor);
    fs::create_directories(trusted);
    fs::copy_file(pki("vendor-root.pem"), vendor / "vendor-root.pem");
  }

  // Files changed within the rule's seconds give no verdict to keep: a second change within the
  // same tick of the file system's clock would leave their stamps as they are.
  auto fresh = program("verdict-fresh", "maker", "com.veltrano.Aegiron");
  DigestCache cache;
  CheckOptions options;
  options.cache = &cache;
  ASSERT_TRUE(checkProgramAtPath(fresh, TrustStore::system(), options).ok());
  EXPECT_EQ(cache.verdicts(), 0u);
  EXPECT_EQ(cache.size(), 1u);  // its digest is kept
  // A chain that does not end at an anchor leaves no verdict either.
  auto rogue = program("verdict-rogue", "rogue-maker", "com.veltrano.Aegiron");
  options.at = settled;
  ASSERT_EQ(checkProgramAtPath(rogue, TrustStore::system(), options)->anchor, AnchorKind::None);
  EXPECT_EQ(cache.verdicts(), 0u);
  // Another digest under the program's stamp drops its verdict.
  ASSERT_TRUE(checkProgramAtPath(fresh, TrustStore::system(), options).ok());
  ASSERT_EQ(cache.verdicts(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  cache.insert(DigestCache::Key::of(st), std::string(64, '0'));
  EXPECT_EQ(cache.verdicts(), 0u);
  EXPECT_EQ(checkProgramAtPath(fresh, TrustStore::system(), options).error().code, errSecCSSignatureFailed);
}

// A program that someone but root may change keeps neither its digest nor its verdict: a write
// through a shared mapping of a file on tmpfs moves none of its stamps, and the changed copy is read
// and refused. One that only root can change keeps both.
TEST_F(SignedPrograms, OnlyAProgramNoOneButRootCanChangeKeepsItsDigestAndVerdict) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files their owners";
  struct statfs where {};
  if (::statfs("/dev/shm", &where) != 0 || where.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  char base[] = "/dev/shm/codesign-XXXXXX";
  ASSERT_TRUE(::mkdtemp(base));
  ASSERT_EQ(::chmod(base, 0755), 0);
  constexpr uid_t kUser = 1234;
  const int64_t settled = int64_t(::time(nullptr)) + 60;  // the files are older than the rule's seconds
  struct Case {
    const char* what;
    uid_t fileOwner;
    mode_t fileMode;
    uid_t folderOwner;
    mode_t folderMode;
    bool kept;
    bool throughLink = false;  // reached through a symbolic link to its folder
  } cases[] = {
      // /dev/shm itself is a sticky folder anyone may write: root's entry in it is root's to change.
      {"root's, in folders only root may write", 0, 0755, 0, 0755, true},
      {"a user's file", kUser, 0755, 0, 0755, false},
      {"root's file that its group may write", 0, 0775, 0, 0755, false},
      {"root's file in a user's folder", 0, 0755, kUser, 0755, false},
      {"root's file in a folder others may write", 0, 0755, 0, 0777, false},
      {"root's file reached through a link", 0, 0755, 0, 0755, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = std::string(base) + "/" + std::to_string(n++);
    fs::create_directories(folder);
    std::string p = folder + "/Aegiron";
    fs::copy_file("/bin/sleep", p);
    ASSERT_TRUE(signProgram(p, "com.veltrano.Aegiron", {pki("maker.pem"), pki("maker.key"), pki("maker-chain.pem")}).ok());
    ASSERT_EQ(::chown(p.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    if (c.throughLink) {
      fs::create_symlink(folder, folder + "-link");
      p = folder + "-link/Aegiron";
    }
    // A shared mapping of the program, written once with the byte it holds: the write's fault
    // stamps the file now, and the page stays writable with no further fault (tmpfs has no
    // write-back to take that away).
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* map = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(static_cast<void*>(const_cast<char*>(map)), MAP_FAILED);
    map[100] = map[100];
    DigestCache cache;
    CheckOptions options;
    options.cache = &cache;
    options.at = settled;
    ASSERT_TRUE(checkProgramAtPath(p, TrustStore::system(), options).ok());
    EXPECT_EQ(cache.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(cache.verdicts(), c.kept ? 1u : 0u);
    // One byte changed through the mapping: the premise is that no stamp moved.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    map[100] = char(map[100] ^ 0x5a);
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    ::munmap(const_cast<char*>(map), 4096);
    ::close(fd);
    EXPECT_EQ(DigestCache::Key::of(after), DigestCache::Key::of(before)) << "the write moved a stamp";
    // Root's own program is root's to change; any other is read again, and refused.
    auto again = checkProgramAtPath(p, TrustStore::system(), options);
    if (c.kept) {
      EXPECT_TRUE(again.ok());
      continue;
    }
    ASSERT_FALSE(again.ok()) << "the changed copy passed";
    EXPECT_EQ(again.error().code, errSecCSSignatureFailed);
  }
  fs::remove_all(base);
}

// A procfs fixture: one process whose exe link points at a signed program, with its stat, status
// and environ files written by the test.
class ProcFixture : public SignedPrograms {
 protected:
  static constexpr pid_t kPid = 4242;
  void SetUp() override {
    SignedPrograms::SetUp();
    proc = (dir / "proc").string();
    fs::create_directories(proc + "/4242");
    exe = program("fixture-app", "maker", "com.veltrano.Aegiron");
    fs::create_symlink(exe, proc + "/4242/exe");
    write(startTime, 0, {"HOME=/root"});
    writeMaps({});
  }
  // A maps line for the file at path, as the kernel writes it, in the slot-th range of the fixture's
  // (64 KiB each; the executable has the first, the C library the second).
  static std::string mapsLine(const std::string& path, const char* perms = "r-xp", int slot = 0) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    char head[128];
    const unsigned long long start = kFirstRange + uint64_t(slot) * kRangeSize;
    std::snprintf(head, sizeof head, "%llx-%llx %s 00000000 %x:%x %llu ", start, start + kRangeSize, perms,
                  major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    return head + path;
  }
  // The process's mappings (maps): its executable, the system's C library, the kernel's page and
  // extra lines; and its pages (pagemap): the first page of each slot is a page of its file, but in
  // the written slots, where it is a page of the process's own (what a write into a private file
  // mapping leaves), and in the swapped ones, where such a page is swapped out.
  void writeMaps(const std::vector<std::string>& extra, const std::string& executable = {},
                 const std::vector<int>& written = {}, const std::vector<int>& swapped = {}) {
    std::ofstream m(proc + "/4242/maps");
    m << (executable.empty() ? mapsLine(exe) : executable) << "\n";
    m << mapsLine(libc(), "r-xp", 1) << "\n";
    m << "7ffd1b5f4000-7ffd1b5f6000 r-xp 00000000 00:00 0                          [vdso]\n";
    for (auto& l : extra) m << l << "\n";
    m.close();
    std::fstream pages(proc + "/4242/pagemap", std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    for (int slot = 0; slot < 16; ++slot) {
      constexpr uint64_t kPresent = uint64_t(1) << 63, kSwapped = uint64_t(1) << 62, kFilePage = uint64_t(1) << 61;
      const bool own = std::find(written.begin(), written.end(), slot) != written.end();
      const bool out = std::find(swapped.begin(), swapped.end(), slot) != swapped.end();
      const uint64_t entry = out ? kSwapped : own ? kPresent : kPresent | kFilePage;
      pages.seekp(std::streamoff((kFirstRange + uint64_t(slot) * kRangeSize) / 4096 * 8));
      pages.write(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
  }
  static std::string libc() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"})
      if (fs::exists(p)) return fs::canonical(p).string();
    return "/usr/lib/x86_64-linux-gnu/libc.so.6";
  }
  void write(uint64_t start, pid_t tracer, std::vector<std::string> env) {
    std::ofstream(proc + "/4242/stat") << "4242 (fixture-app) S 1 4242 4242 0 -1 4194304 0 0 0 0 1 2 0 0 20 0 1 0 "
                                       << start << " 1000000 100 18446744073709551615\n";
    std::ofstream(proc + "/4242/status") << "Name:\tfixture-app\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"
                                         << "TracerPid:\t" << tracer << "\n";
    std::ofstream e(proc + "/4242/environ", std::ios::binary);
    for (auto& v : env) e << v << '\0';
  }
  SystemCodeSigning signing() {
    SystemCodeSigning::Options o;
    o.procRoot = proc;
    o.libraryFolders = std::vector<std::string>{"/usr/lib/", "/lib/", (dir / "trusted-lib").string() + "/"};
    return SystemCodeSigning(o);
  }
  static constexpr uint64_t startTime = 777;
  static constexpr uint64_t kFirstRange = 0x7f0000000000, kRangeSize = 0x10000;
  std::string proc, exe;
};

TEST_F(ProcFixture, TracedInjectedAndReplacedProcessesAreRefused) {
  struct Case {
    const char* what;
    uint64_t start;
    pid_t tracer;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"clean", startTime, 0, {"HOME=/root", "PATH=/bin"}, errSecSuccess},
      {"traced", startTime, 99, {"HOME=/root"}, errSecCSGuestInvalid},
      {"preloaded", startTime, 0, {"HOME=/root", "LD_PRELOAD=/tmp/x.so"}, errSecCSGuestInvalid},
      {"library path", startTime, 0, {"LD_LIBRARY_PATH=/tmp"}, errSecCSGuestInvalid},
      {"audited", startTime, 0, {"LD_AUDIT=/tmp/a.so"}, errSecCSGuestInvalid},
      {"converter modules", startTime, 0, {"GCONV_PATH=/tmp"}, errSecCSGuestInvalid},
      // The pid now names a process that started later: the re-check after opening the executable.
      {"pid reused", startTime + 1, 0, {"HOME=/root"}, errSecCSNoSuchCode},
  };
  auto sys = signing();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(startTime, 0, {"HOME=/root"});
    auto token = auditTokenForPid(kPid, proc);
    ASSERT_TRUE(token.ok());
    auto task = sys.createTask(*token);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->executablePath(), exe);
    write(c.start, c.tracer, c.env);
    EXPECT_EQ(sys.validate(task, kR1), c.status);
  }
  write(startTime + 5, 0, {});
  AuditToken old = *auditTokenForPid(kPid, proc);
  old.val[7] = uint32_t(startTime);
  EXPECT_FALSE(sys.createTask(old));  // the token's process is no longer there
}

// Whether its user could take the process over, as the kernel tells it: a validation refuses such a
// process, and recheck() asks again of an admitted task, without reading its program.
TEST_F(ProcFixture, AProcessItsUserCouldTakeOverIsRefusedAndNoLongerBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture's status file its owner";
  auto setStatus = [&](uid_t owner, const std::string& seccomp) {
    const std::string status = proc + "/4242/status";
    std::ofstream(status) << "Name:\tfixture-app\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"
                          << "TracerPid:\t0\n" << seccomp;
    ASSERT_EQ(::chown(status.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    uid_t owner;
    std::string seccomp;
    int status;
  } cases[] = {
      {"not dumpable and under no filter", 0, "Seccomp:\t0\nSeccomp_filters:\t0\n", errSecSuccess},
      {"a kernel that tells of no seccomp", 0, "", errSecSuccess},
      {"dumpable: its files are its user's", 1000, "Seccomp:\t0\nSeccomp_filters:\t0\n", errSecCSGuestInvalid},
      {"under a filter", 0, "Seccomp:\t2\nSeccomp_filters:\t1\n", errSecCSGuestInvalid},
      {"in strict mode", 0, "Seccomp:\t1\nSeccomp_filters:\t0\n", errSecCSGuestInvalid},
  };
  auto sys = signing();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    setStatus(0, "Seccomp:\t0\n");
    auto task = sys.createTask(*auditTokenForPid(kPid, proc));
    ASSERT_TRUE(task);
    EXPECT_EQ(sys.recheck(task), errSecCSNoSuchCode) << "no validation has read it";
    ASSERT_EQ(sys.validate(task, kR1), errSecSuccess);
    EXPECT_EQ(sys.recheck(task), errSecSuccess);
    setStatus(c.owner, c.seccomp);
    EXPECT_EQ(sys.recheck(task), c.status);
    EXPECT_EQ(sys.validate(sys.createTask(*auditTokenForPid(kPid, proc)), kR1), c.status);
  }
  // An admitted task whose pid now names a later process, or whose process runs another file.
  setStatus(0, "");
  auto task = sys.createTask(*auditTokenForPid(kPid, proc));
  ASSERT_EQ(sys.validate(task, kR1), errSecSuccess);
  write(startTime + 1, 0, {});
  EXPECT_EQ(sys.recheck(task), errSecCSNoSuchCode);
  write(startTime, 0, {});
  EXPECT_EQ(sys.recheck(task), errSecSuccess);
  fs::remove(proc + "/4242/exe");
  fs::create_symlink(program("other-app", "maker", "com.veltrano.Aegiron"), proc + "/4242/exe");
  EXPECT_EQ(sys.recheck(task), errSecCSNoSuchCode);
}

// Library validation: what the process has mapped executable decides, whatever its environment says.
TEST_F(ProcFixture, CodeMappedFromAnywhereButTheExecutableAndTrustedLibrariesIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture's libraries their owners";
  auto lib = [&](const std::string& rel, uid_t owner, mode_t mode) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "\x7f" "ELF";
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p.string();
  };
  const std::string good = lib("trusted-lib/libgood.so", 0, 0644);
  const std::string users = lib("trusted-lib/libusers.so", 1234, 0644);
  const std::string groupWritable = lib("trusted-lib/libshared.so", 0, 0664);
  const std::string elsewhere = lib("opt/libroot.so", 0, 0644);
  const std::string preload = lib("home/alice/hide.so", 1234, 0755);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    int status;
    std::string executable = {};  // the executable's own maps line, when not the plain one
    std::vector<int> written = {};  // the slots with a page of the process's own
    std::vector<int> swapped = {};  // the slots with such a page swapped out
  } cases[] = {
      {"the executable, the C library and the kernel's pages", {}, errSecSuccess},
      {"a trusted library of root's", {mapsLine(good, "r-xp", 2)}, errSecSuccess},
      {"a trusted library mapped only for reading", {mapsLine(users, "r--p", 2)}, errSecSuccess},
      {"a library of the user's own (a preload that hid itself)", {mapsLine(preload, "r-xp", 2)}, errSecCSGuestInvalid},
      {"a user's file in a trusted folder", {mapsLine(users, "r-xp", 2)}, errSecCSGuestInvalid},
      {"a library its group may write", {mapsLine(groupWritable, "r-xp", 2)}, errSecCSGuestInvalid},
      {"a library of root's outside the trusted folders", {mapsLine(elsewhere, "r-xp", 2)}, errSecCSGuestInvalid},
      {"anonymous executable memory", {"7f1000000000-7f1000001000 rwxp 00000000 00:00 0 "}, errSecCSGuestInvalid},
      {"a memory file", {"7f1000000000-7f1000001000 r-xp 00000000 00:01 4096 /memfd:x (deleted)"}, errSecCSGuestInvalid},
      {"a library removed since it was mapped", {mapsLine(good, "r-xp", 2) + " (deleted)"}, errSecCSGuestInvalid},
      {"a path that names another file than the one mapped",
       {"7f1000000000-7f1000001000 r-xp 00000000 fe:00 1 " + good}, errSecCSGuestInvalid},
      {"a fake kernel page", {"7f1000000000-7f1000001000 r-xp 00000000 08:01 77 [vdso]"}, errSecCSGuestInvalid},
      // Code written over in the process after it was mapped.
      {"a patched page of the executable", {}, errSecCSGuestInvalid, {}, {0}},
      {"a patched page of the C library", {}, errSecCSGuestInvalid, {}, {1}},
      {"a patched page of a trusted library", {mapsLine(good, "r-xp", 2)}, errSecCSGuestInvalid, {}, {2}},
      {"a patched page of the executable, swapped out", {}, errSecCSGuestInvalid, {}, {}, {0}},
      {"written data pages of the executable and the library",
       {mapsLine(exe, "rw-p", 3), mapsLine(good, "r--p", 4)}, errSecSuccess, {}, {3, 4}},
      {"a page of its own where nothing is mapped", {}, errSecSuccess, {}, {9}},
  };
  auto sys = signing();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeMaps(c.extra, c.executable, c.written, c.swapped);
    auto token = auditTokenForPid(kPid, proc);
    ASSERT_TRUE(token.ok());
    auto task = sys.createTask(*token);
    ASSERT_TRUE(task);
    EXPECT_EQ(sys.validate(task, kR1), c.status);
  }
  // Gone while it is looked at: its maps, or its pages.
  for (const char* file : {"pagemap", "maps"}) {
    SCOPED_TRACE(file);
    writeMaps({});
    fs::remove(proc + "/4242/" + file);
    EXPECT_EQ(sys.validate(sys.createTask(*auditTokenForPid(kPid, proc)), kR1), errSecCSNoSuchCode);
  }
}

// A real process that a tracer had from its exec on: what the tracer wrote into its code shows as
// a private copy of the page, even when the bytes are the same; let go unchanged, it passes.
TEST(ProcessCode, ATracerThatWroteIntoTheCodeBeforeTheProgramRanIsFound) {
  struct Case {
    const char* what;
    std::vector<std::string> tracerArguments;
    int status;
  } cases[] = {
      {"traced and let go unchanged", {}, errSecSuccess},
      {"its entry point written over with the same bytes", {"--rewrite-entry"}, errSecCSGuestInvalid},
  };
  const std::string sleep = fs::canonical("/bin/sleep").string();
  struct stat st {};
  ASSERT_EQ(::stat(sleep.c_str(), &st), 0);
  const platform::proc::FileIdentity executable{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  platform::proc::ProcFs procfs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto traced = platform::codesign::testing::startTraced(c.tracerArguments, {sleep, "60"});
    ASSERT_TRUE(traced);
    ASSERT_EQ(procfs.tracerPid(traced->pid), 0) << "the tracer has let it go";
    std::string reason;
    EXPECT_EQ(checkProcessCode(procfs, traced->pid, executable, trustedLibraryFolders(), false, &reason), c.status)
        << reason;
    if (c.status != errSecSuccess) {
      EXPECT_NE(reason.find("were written in the process"), std::string::npos) << reason;
    }
  }
}

TEST(FakeCodeSigning, AnswersFromItsTable) {
  FakeCodeSigning fake;
  SigningInfo maker;
  maker.identifier = "com.veltrano.Aegiron";
  maker.chain = {cert({{"CN", kMakerCN}})};
  maker.anchor = AnchorKind::Vendor;
  fake.setSigning(10, maker);
  fake.setStatus(11, errSecCSGuestInvalid);
  AuditToken t10, t11, t12;
  t10.val[5] = 10;
  t11.val[5] = 11;
  t12.val[5] = 12;
  EXPECT_FALSE(fake.createTask(t12));
  EXPECT_EQ(fake.validate(fake.createTask(t10), kR1), errSecSuccess);
  EXPECT_EQ(fake.validate(fake.createTask(t10), "identifier other"), errSecCSReqFailed);
  EXPECT_EQ(fake.validate(fake.createTask(t11), kR1), errSecCSGuestInvalid);
  fake.prepare(t10);
  EXPECT_EQ(fake.preparations(10), 1);
  EXPECT_EQ(fake.validations(10), 2);
}

TEST_F(SignedPrograms, RunningTasksAreCheckedThroughTheirExecutable) {
  auto maker = program("maker", "maker", "com.veltrano.Aegiron");
  auto foreign = program("foreign", "foreign", "com.veltrano.Aegiron");
  auto run = [](const std::string& path) {
    pid_t pid = 0;
    char arg1[] = "30";
    std::string a0 = path;
    char* argv[] = {a0.data(), arg1, nullptr};
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  pid_t good = run(maker), bad = run(foreign);

  auto goodToken = auditTokenForPid(good);
  ASSERT_TRUE(goodToken.ok());
  EXPECT_EQ(goodToken->pid(), good);
  EXPECT_EQ(goodToken->euid(), geteuid());
  auto task = SecTaskCreateWithAuditToken(nullptr, *goodToken);
  ASSERT_TRUE(task);
  auto& signing = *SystemCodeSigning::shared();
  // Nothing was read of a task before its first validation.
  EXPECT_EQ(signing.satisfiesAsLastValidated(task, "identifier com.veltrano.Aegiron"), errSecCSNoSuchCode);
  EXPECT_EQ(SecTaskValidateForRequirement(task, kR1), 0);
  EXPECT_EQ(SecTaskValidateForRequirement(task, "identifier other"), errSecCSReqFailed);
  EXPECT_EQ(SecTaskValidateForRequirement(task, "anchor"), errSecCSReqInvalid);
  // After it, a requirement is judged against what that validation read.
  struct Named {
    const char* requirement;
    int status;
  } named[] = {
      {"identifier com.veltrano.Aegiron", 0},
      {"identifier other", errSecCSReqFailed},
      {"anchor", errSecCSReqInvalid},
  };
  for (auto& n : named) EXPECT_EQ(signing.satisfiesAsLastValidated(task, n.requirement), n.status) << n.requirement;

  // The same signed program started with a loader variable is refused.
  pid_t injected = 0;
  {
    std::string a0 = maker;
    char arg1[] = "30";
    char* argv[] = {a0.data(), arg1, nullptr};
    std::string ld = "LD_LIBRARY_PATH=" + dir.string();
    char* envp[] = {ld.data(), nullptr};
    ASSERT_EQ(posix_spawn(&injected, maker.c_str(), nullptr, nullptr, argv, envp), 0);
  }
  // The child has run its program once its command line is there.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    std::ifstream cmdline("/proc/" + std::to_string(injected) + "/cmdline");
    std::string first;
    if (std::getline(cmdline, first, '\0') && first == maker) break;
  }
  EXPECT_EQ(SecTaskValidateForRequirement(SecTaskCreateWithAuditToken(nullptr, *auditTokenForPid(injected)), kR1),
            errSecCSGuestInvalid);
  kill(injected, SIGKILL);
  waitpid(injected, nullptr, 0);

  auto badTask = SecTaskCreateWithAuditToken(nullptr, *auditTokenForPid(bad));
  ASSERT_TRUE(badTask);
  EXPECT_EQ(SecTaskValidateForRequirement(badTask, kR1), errSecCSReqFailed);
  EXPECT_EQ(SecTaskValidateForRequirement(badTask, kR2Team), errSecCSReqFailed);

  // A token whose pid version does not match the running process names another process.
  AuditToken stale = *goodToken;
  stale.val[7] ^= 1;
  EXPECT_FALSE(SecTaskCreateWithAuditToken(nullptr, stale));

  // Once the process has gone, its task no longer validates.
  kill(good, SIGKILL);
  waitpid(good, nullptr, 0);
  EXPECT_EQ(SecTaskValidateForRequirement(task, kR1), errSecCSNoSuchCode);
  EXPECT_FALSE(SecTaskCreateWithAuditToken(nullptr, *goodToken));
  // What the last validation read is still what it read: the process is not looked at again.
  EXPECT_EQ(signing.satisfiesAsLastValidated(task, "identifier com.veltrano.Aegiron"), 0);
  kill(bad, SIGKILL);
  waitpid(bad, nullptr, 0);
  AuditToken words{{1, 2, 3, 4, 5, 6, 7, 0xffffffffu}};
  EXPECT_EQ(words.words(), "1-2-3-4-5-6-7--1-");
}

}  // namespace
