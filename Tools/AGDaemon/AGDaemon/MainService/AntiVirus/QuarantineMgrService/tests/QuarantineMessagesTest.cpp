// The quarantine's messages driven in-process through didReceiveMessageId with a recording sender.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/tests/QuarantineTestSupport.h"
#include "frameworks/AGCommon/AGCleanFailure.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGQuarantineFileMessage.h"
#include "platform/log/Log.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

// The clean and restore tests that are not about owners send as this identity, because a clean
// sent by root may take files of every user. The ownership check then cannot be what refuses a
// file in them.
const AGPeerIdentity kRootSender = AGPeerIdentity::ofUser(0, 0);


using namespace quartest;
using platform::Value;
namespace fsys = std::filesystem;

// Each test hands a message straight to manager_ and reads back what sender_ recorded. The clean
// tests read it without waiting, so they rely on a clean having sent all its messages by the time
// didReceiveMessageId returns; the list reply is waited for instead.
class QuarantineMessagesTest : public StoreFixture {
 protected:
  // Builds the message a client would send for one infected file and, unless record is false,
  // registers the same path and digest with the manager. The digest is taken from the file as it
  // is now, so call this before a test deletes, replaces or moves the file.
  Value detection(const std::string& path, bool record = true) {
    auto info = std::make_shared<VirusInfo>();
    info->virusName = "Trojan.Test";
    info->virusType = 7;
    info->detectEngine = 2;
    auto m = std::make_shared<AGFoundVirusMessage>();
    m->virusInfo = info;
    m->virusFilePath = path;
    m->virusFileMd5 = FileDigest::ofFile(path).value_or("");
    m->scanModule = kAGScanModuleDisk;
    if (record) manager_->recordDetection(path, m->virusFileMd5);
    return Value(std::shared_ptr<const AGFoundVirusMessage>(m));
  }
  // A row is named by its original path together with its digest, so these two fields are enough
  // for a restore or delete request.
  static Value quarantineFile(const std::string& path, const std::string& md5) {
    auto m = std::make_shared<AGQuarantineFileMessage>();
    m->origPath = path;
    m->origMd5 = md5;
    return Value(std::shared_ptr<const AGQuarantineFileMessage>(m));
  }
  // The ids in the order they were sent. Comparing the whole vector also catches a message that
  // should not have been sent at all.
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (auto& s : sender_.sent()) out.push_back(s.id);
    return out;
  }
  // Forgets earlier messages first, so that the single reply expected below can only be the answer
  // to this request.
  platform::Array listReply() {
    sender_.clear();
    manager_->didReceiveMessageId(kAGMsgQuarantineList, Value(std::string(kAGEmptyMessage)), kAGNodeApp, kRootSender);
    EXPECT_TRUE(sender_.waitFor(kAGMsgQuarantineListReply));
    auto sent = sender_.withId(kAGMsgQuarantineListReply);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].node, kAGNodeApp);
    return sent.empty() || !sent[0].payload.asArray() ? platform::Array{} : *sent[0].payload.asArray();
  }
  // Gives -1 for a payload of another type, which cannot be mistaken for the 100 and 101 the tests
  // expect.
  static int64_t errorCodeOf(const Sent& s) {
    auto h = s.payload.objectAs<AGHandleQuarantineFileMessage>();
    return h ? h->errorCode : -1;
  }
};

TEST_F(QuarantineMessagesTest, CleanReportsProgressThenFinishedThenTheMonitor) {
  std::string a = file("a.exe", "virus a"), b = file("b.exe", "virus b"), c = file("c.exe", "virus c");
  platform::Array batch = {detection(a), detection(b), detection(c)};
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(batch), kAGNodeApp, kRootSender);

  // Plain numbers, not the constants, so that renumbering a message the other processes depend on
  // fails here. Three files give three 161, then one 162 to the application and one 167 to the
  // monitor.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{161, 161, 161, 162, 167}));
  auto progress = sender_.withId(kAGMsgCleanProgress);
  // Progress is the files done so far over the size of the batch, so the third of three gives
  // exactly 1.
  const float expected[] = {1.0f / 3, 2.0f / 3, 1.0f};
  const std::string paths[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(progress[i].node, kAGNodeApp);
    EXPECT_EQ(progress[i].payload["progressValue"].kind(), Value::Kind::Float);
    EXPECT_FLOAT_EQ(float(progress[i].payload["progressValue"].doubleValue()), expected[i]);
    EXPECT_EQ(*progress[i].payload["filePath"].asString(), paths[i]);
  }
  auto finished = sender_.withId(kAGMsgCleanFinished);
  // When every file was moved the end message carries the empty-message string; only when some
  // stayed behind does it carry an array of failures.
  EXPECT_EQ(*finished[0].payload.asString(), kAGEmptyMessage);
  auto monitor = sender_.withId(kAGMsgVirusQuarantined);
  EXPECT_EQ(monitor[0].node, kAGNodeMonitor);
  // The monitor gets one array holding the detections themselves, equal to the batch sent.
  EXPECT_TRUE(monitor[0].payload == Value(batch));
  for (auto& p : paths) EXPECT_FALSE(fsys::exists(p));
  EXPECT_EQ(manager_->countOfRecords(), 3u);
}

TEST_F(QuarantineMessagesTest, CleanRefusesPathsThatAreNotDetections) {
  std::string reported = file("reported.exe", "bad");
  // This lies under the test's own root, not in the machine's /etc.
  std::string other = root_ + "/etc/shadow";
  writeFile(other, "root:secret");
  // A detection whose digest the client altered is refused too.
  std::string altered = file("altered.exe", "detected content");
  // The registry holds the true digest of this file while the copy sent below claims 32 zeros, so
  // path and registry agree and only the digest is off.
  Value alteredDetection = detection(altered);
  auto copy = std::make_shared<AGFoundVirusMessage>(*alteredDetection.objectAs<AGFoundVirusMessage>());
  copy->virusFileMd5 = std::string(32, '0');

  platform::log::Capture logs;
  // One element to accept and two to refuse, for different reasons: the second path was never
  // recorded, the third has a digest that differs from the recorded one.
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(platform::Array{detection(reported), detection(other, false), Value(std::shared_ptr<const AGFoundVirusMessage>(copy))}),
                                kAGNodeApp, kRootSender);
  EXPECT_FALSE(fsys::exists(reported));
  EXPECT_EQ(readFile(other), "root:secret");
  EXPECT_EQ(readFile(altered), "detected content");
  EXPECT_TRUE(logs.contains("refused to quarantine a path that is not a detection of this daemon"));
  EXPECT_EQ(manager_->countOfRecords(), 1u);
  // Only what was quarantined is reported, to the application and to the monitor.
  auto progress = sender_.withId(kAGMsgCleanProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(*progress[0].payload["filePath"].asString(), reported);
  EXPECT_EQ(sender_.withId(kAGMsgCleanFinished).size(), 1u);
  auto monitor = sender_.withId(kAGMsgVirusQuarantined);
  ASSERT_EQ(monitor.size(), 1u);
  ASSERT_EQ(monitor[0].payload.asArray()->size(), 1u);
  EXPECT_EQ((*monitor[0].payload.asArray())[0].objectAs<AGFoundVirusMessage>()->virusFilePath, reported);
}

// The end of a clean names every file that stayed where it was, with the reason; the others are
// cleaned as usual.
TEST_F(QuarantineMessagesTest, CleanNamesTheFilesItCouldNotMove) {
  std::string moved = file("moved.exe", "virus moved");
  std::string gone = file("gone.exe", "virus gone");
  std::string changed = file("changed.exe", "virus changed");
  std::string unknown = file("unknown.exe", "never detected");
  // The detections must be made before the two changes below: the digests of gone and changed are
  // those of the files as they were found.
  platform::Array batch = {detection(moved), detection(gone), detection(changed), detection(unknown, false)};
  ::unlink(gone.c_str());              // deleted before the clean
  writeFile(changed, "other content");  // no longer the file detected
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(batch), kAGNodeApp, kRootSender);

  auto finished = sender_.withId(kAGMsgCleanFinished);
  ASSERT_EQ(finished.size(), 1u);
  const platform::Array* failed = finished[0].payload.asArray();
  ASSERT_NE(failed, nullptr) << finished[0].payload.description();
  // Collected in the order sent, so the comparison also requires the failures to follow the order
  // of the batch and moved to be absent from them.
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& f : *failed) got.emplace_back(*f[kAGCleanFailurePathKey].asString(), f[kAGCleanFailureCodeKey].int64Value());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {gone, kAGCleanFailureGone}, {changed, kAGCleanFailureChanged}, {unknown, kAGCleanFailureNotDetected}}));
  EXPECT_FALSE(fsys::exists(moved));
  EXPECT_EQ(readFile(changed), "other content");
  EXPECT_EQ(readFile(unknown), "never detected");
  EXPECT_EQ(manager_->countOfRecords(), 1u);
  EXPECT_EQ(sender_.withId(kAGMsgVirusQuarantined)[0].payload.asArray()->size(), 1u);
}

// A full disk: the file stays in place and the clean says why. Needs a small file system of its
// own for the store, mounted in a private mount namespace of a child process.
TEST_F(QuarantineMessagesTest, CleanOnAFullDiskSaysSoAndKeepsTheFile) {
  // 256 KiB cannot fit in the 64 KiB file system mounted below, so the copy into the store has to
  // run out of space.
  std::string victim = file("big.exe", std::string(256 * 1024, 'v'));
  // Built before the fork, so the child inherits both the payload and the manager's record of the
  // detection.
  Value batch(platform::Array{detection(victim)});
  const std::string store = support_ + "/Quarantine";
  // The mount point has to exist before the child can mount over it.
  fsys::create_directories(store);
  // A forked child has only the thread that called fork, so the clean must be able to finish on
  // the calling thread alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: the child first gets its own mount table, then makes every mount in it
    // private so that nothing propagates back, and only then mounts the small store. The mount
    // disappears with the child, so there is nothing to unmount. Exit code 77 tells the parent
    // that the environment does not permit this.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      ::_exit(77);
    manager_->didReceiveMessageId(kAGMsgCleanVirus, batch, kAGNodeApp, kRootSender);
    auto finished = sender_.withId(kAGMsgCleanFinished);
    const platform::Array* failed = finished.size() == 1 ? finished[0].payload.asArray() : nullptr;
    // A failed expectation in the child would not be counted by the parent, so all conditions are
    // folded into one exit code. If there is not exactly one end message, failed is null and the
    // result is simply false.
    bool ok = failed && failed->size() == 1 && (*failed)[0][kAGCleanFailureCodeKey].int64Value() == kAGCleanFailureNoSpace &&
              readFile(victim) == std::string(256 * 1024, 'v') && manager_->countOfRecords() == 0u;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a child killed by a signal fails
  // here instead of being read as a result.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for a small file system";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In all three cases the clean must take nothing: no row, no progress message, and both files
// still in place.
TEST_F(QuarantineMessagesTest, CleanQuarantinesOnlyTheFileThatWasDetected) {
  // After the detection of <folder>/x/passwd the user moves the folder away and puts a link to
  // another folder (or another file) in its place; the file cleaned must still be the one found.
  struct Case {
    const char* name;
    bool linkFolder;        // x becomes a symbolic link to the protected folder
    bool sameContent;       // the protected file has the detected bytes
  } cases[] = {
      {"linked folder, other content", true, false},
      {"linked folder, same content", true, true},
      {"file replaced in place", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.clear();
    const std::string detected = "X5O!P%@AP[4 the test string";
    // The loop variable is a reference into the array, so the subtraction gives the index of the
    // case: the second one uses etc-1 and x-1. Separate folders keep the leftovers of one case out
    // of the next.
    std::string protectedDir = root_ + "/etc-" + std::to_string(&c - cases);
    // With the same content the digest of the protected file matches the detection, so comparing
    // digests alone would let it be taken; the refusal has to come from how the folder is opened.
    writeFile(protectedDir + "/passwd", c.sameContent ? detected : std::string("root:x:0:0"));
    std::string folder = home_ + "/Downloads/x-" + std::to_string(&c - cases);
    std::string victim = folder + "/passwd";
    writeFile(victim, detected);
    Value found = detection(victim);
    if (c.linkFolder) {
      // After these two steps the path in the detection leads through the link to the protected
      // passwd, while the file really detected sits in the folder ending in .moved.
      fsys::rename(folder, folder + ".moved");
      fsys::create_directory_symlink(protectedDir, folder);
    } else {
      writeFile(victim, "a harmless file written later");
    }
    platform::log::Capture logs;
    manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(platform::Array{found}), kAGNodeApp, kRootSender);
    EXPECT_TRUE(fsys::exists(protectedDir + "/passwd"));
    // This follows links, so in the linked cases it sees the protected file through the linked
    // folder.
    EXPECT_TRUE(fsys::exists(victim));
    EXPECT_EQ(manager_->countOfRecords(), 0u);
    EXPECT_TRUE(sender_.withId(kAGMsgCleanProgress).empty());
    // The monitor is told even when nothing was taken, with an empty array.
    EXPECT_TRUE(sender_.withId(kAGMsgVirusQuarantined)[0].payload.asArray()->empty());
    // The log text tells which check refused: the linked folder is stopped when it is opened, the
    // replaced file only once its content is compared.
    EXPECT_TRUE(logs.contains(c.linkFolder ? "cannot open the folder of" : "the file opened is not the one detected"));
  }
}

// An engine stand-in for files the daemon has no detection of: names the files it still finds.
class FixedVerifier : public AGDetectionVerifier {
 public:
  explicit FixedVerifier(std::set<std::string> detected) : detected_(std::move(detected)) {}
  // Hands the given digest back unchanged, so the file is not read.
  std::optional<std::string> cloudMd5OfOpenFile(int, const std::string& md5) override { return md5; }
  // Returns one answer for each path, in the same order, and notes every path it was asked about.
  std::vector<std::optional<Detection>> rescan(const std::vector<std::string>& paths) override {
    std::vector<std::optional<Detection>> out;
    for (const auto& p : paths) {
      asked.push_back(p);
      if (!detected_.count(p)) {
        // An empty optional keeps the answers lined up with the paths; leaving it out would shift
        // each later answer to the wrong file.
        out.emplace_back();
        continue;
      }
      Detection d;
      d.virusInfo.virusName = "Rescanned.Test";
      d.virusInfo.detectEngine = 2;
      d.cloudMd5 = FileDigest::ofFile(p).value_or("");
      out.push_back(d);
    }
    return out;
  }
  // Lets a test check which paths were judged again, or that none were.
  std::vector<std::string> asked;

 private:
  std::set<std::string> detected_;
};

TEST_F(QuarantineMessagesTest, PathsWithoutADetectionAreJudgedAgainByTheEngine) {
  // The daemon restarted since the scan: the registry is empty, the results are still on screen.
  std::string still = file("still.exe", "still bad"), clean = file("clean.txt", "cleaned since");
  auto verifier = std::make_shared<FixedVerifier>(std::set<std::string>{still});
  manager_->setDetectionVerifier(verifier);
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(platform::Array{detection(still, false), detection(clean, false)}),
                                kAGNodeApp, kRootSender);
  // Both paths have no record, so both go to the engine, in the order of the batch.
  EXPECT_EQ(verifier->asked, (std::vector<std::string>{still, clean}));
  EXPECT_FALSE(fsys::exists(still));
  EXPECT_EQ(readFile(clean), "cleaned since");
  auto rows = manager_->allRecords();
  ASSERT_TRUE(rows && rows->size() == 1u);
  // The row takes its name from the new judgement, not from the client's message, which said
  // Trojan.Test.
  EXPECT_EQ(rows->front().virusName, "Rescanned.Test");
  // One progress message, for the file still found bad; the clean one gets none.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{161, 162, 167}));
  EXPECT_EQ(sender_.withId(kAGMsgVirusQuarantined)[0].payload.asArray()->size(), 1u);
}

// A user has only her own files quarantined, judged on the owner of the file itself (a link of
// hers to another's file is not followed); another's file is not even judged again for her. Root
// (and administrators) may have anybody's quarantined.
TEST_F(QuarantineMessagesTest, CleanTakesOnlyTheSendersOwnFiles) {
  constexpr uid_t kBob = 4242, kAlice = 4343;
  // The content is derived from the name, so the check further down can rebuild what each
  // untouched file should hold.
  auto ownedBy = [&](const std::string& name, uid_t owner) {
    std::string p = file(name, "bad " + name);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  const std::string own = ownedBy("own.exe", kBob), alices = ownedBy("alices.exe", kAlice),
                    alicesUnknown = ownedBy("alices-unknown.exe", kAlice), roots = ownedBy("roots.exe", 0);
  const std::string link = home_ + "/link.exe";
  ASSERT_EQ(::symlink(alices.c_str(), link.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give Alice's file to Bob.
  ASSERT_EQ(::lchown(link.c_str(), kBob, kBob), 0);
  // The engine would call this file bad if it were asked, so the empty list of asked paths shows
  // that the owner is checked first.
  auto verifier = std::make_shared<FixedVerifier>(std::set<std::string>{alicesUnknown});
  manager_->setDetectionVerifier(verifier);
  const AGPeerIdentity bob = AGPeerIdentity::ofUser(kBob, kBob);
  platform::log::Capture logs;
  manager_->didReceiveMessageId(kAGMsgCleanVirus,
                                Value(platform::Array{detection(own), detection(alices), detection(alicesUnknown, false),
                                                      detection(roots), detection(link)}),
                                kAGNodeApp, bob);
  EXPECT_TRUE(verifier->asked.empty());
  EXPECT_FALSE(fsys::exists(own));
  for (const auto& p : {alices, alicesUnknown, roots}) EXPECT_EQ(readFile(p), "bad " + fsys::path(p).filename().string());
  EXPECT_TRUE(fsys::is_symlink(link));
  EXPECT_TRUE(logs.contains("refused to quarantine " + alices + ": it is not a file of user 4242"));
  auto finished = sender_.withId(kAGMsgCleanFinished);
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_TRUE(finished[0].payload.asArray());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& f : *finished[0].payload.asArray())
    got.emplace_back(*f[kAGCleanFailurePathKey].asString(), f[kAGCleanFailureCodeKey].int64Value());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].first, link);  // whatever the reason the link gives, it is not followed
  got.pop_back();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{alices, kAGCleanFailureNotPermitted},
                                                                {alicesUnknown, kAGCleanFailureNotPermitted},
                                                                {roots, kAGCleanFailureNotPermitted}}));
  ASSERT_EQ(manager_->countOfRecords(), 1u);
  EXPECT_EQ(manager_->allRecords()->front().origPath, own);

  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(platform::Array{detection(alices)}), kAGNodeApp, kRootSender);
  EXPECT_FALSE(fsys::exists(alices));
  // Root asked for the clean, but the row belongs to Alice, the owner of the file.
  EXPECT_EQ(manager_->allRecords(kAlice)->size(), 1u);
}

// A payload that is not an array is logged and gets no answer. An array is always answered with
// the end message, even when it is empty or none of its elements can be used.
TEST_F(QuarantineMessagesTest, WrongPayloadsSendNothingOrOnlyTheEndMessage) {
  for (uint64_t id : {kAGMsgCleanVirus, kAGMsgQuarantineDelete, kAGMsgQuarantineRestore}) {
    platform::log::Capture logs;
    manager_->didReceiveMessageId(id, Value(std::string(kAGEmptyMessage)), kAGNodeApp, kRootSender);
    EXPECT_TRUE(logs.contains("messageData is wrong"));
  }
  EXPECT_TRUE(sender_.sent().empty());

  struct Case {
    uint64_t id, perFile, end;
  };
  for (auto c : {Case{kAGMsgQuarantineDelete, kAGMsgQuarantineDeleteResult, kAGMsgQuarantineDeleteFinished},
                 Case{kAGMsgQuarantineRestore, kAGMsgQuarantineRestoreResult, kAGMsgQuarantineRestoreFinished}}) {
    sender_.clear();
    manager_->didReceiveMessageId(c.id, Value(platform::Array{}), kAGNodeApp, kRootSender);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{c.end}));
    sender_.clear();
    // Neither element is a quarantined-file object, so each is passed over without a result of its
    // own.
    manager_->didReceiveMessageId(c.id, Value(platform::Array{Value("a string"), Value(int64_t(3))}), kAGNodeApp, kRootSender);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{c.end}));
  }
}

TEST_F(QuarantineMessagesTest, ListDeleteRestoreAndRestoreAll) {
  EXPECT_TRUE(listReply().empty());

  std::string a = file("a.bin", "first"), b = file("b.bin", "second"), c = file("c.bin", "third");
  // The digests are taken now because the files leave their places in the next step.
  const std::string ma = FileDigest::ofFile(a).value(), mb = FileDigest::ofFile(b).value(),
                    mc = FileDigest::ofFile(c).value();
  for (auto& p : {a, b, c}) ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(p, info("Name")));

  auto list = listReply();
  ASSERT_EQ(list.size(), 3u);
  auto newest = list[0].objectAs<AGQuarantineFileMessage>();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->origPath, c);  // newest first
  EXPECT_EQ(newest->origMd5, mc);
  EXPECT_EQ(newest->virusName, "Name");
  EXPECT_EQ(newest->virusType, 3);
  EXPECT_EQ(newest->detectEngine, 2);
  EXPECT_TRUE(newest->addTime.has_value());

  // 203: one good element, one unknown row.
  sender_.clear();
  // Both elements name the same path, but the second has a digest no row has, so it gets its own
  // result with 101 while the first gets 100.
  manager_->didReceiveMessageId(kAGMsgQuarantineRestore,
                                Value(platform::Array{quarantineFile(a, ma), quarantineFile(a, "nope")}), kAGNodeApp, kRootSender);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{253, 253, 254}));
  auto restored = sender_.withId(kAGMsgQuarantineRestoreResult);
  EXPECT_EQ(errorCodeOf(restored[0]), 100);
  EXPECT_EQ(errorCodeOf(restored[1]), 101);
  EXPECT_EQ(restored[0].payload.objectAs<AGHandleQuarantineFileMessage>()->quarantineFile->origPath, a);
  EXPECT_EQ(readFile(a), "first");

  // 202 deletes b for good.
  sender_.clear();
  manager_->didReceiveMessageId(kAGMsgQuarantineDelete, Value(platform::Array{quarantineFile(b, mb)}), kAGNodeApp, kRootSender);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{251, 252}));
  EXPECT_EQ(errorCodeOf(sender_.withId(kAGMsgQuarantineDeleteResult)[0]), 100);
  EXPECT_FALSE(fsys::exists(b));
  EXPECT_FALSE(fsys::exists(storedPathOf(mb)));

  // 204 restores the rest; the manager's destruction waits for the work on the global queue.
  manager_->didReceiveMessageId(kAGMsgQuarantineRestoreAll, Value(std::string(kAGEmptyMessage)), kAGNodeApp, kRootSender);
  // Only c is left for this restore, since a is already back and b is deleted.
  manager_.reset();
  EXPECT_EQ(readFile(c), "third");
  // A new manager over the same folder shows that the rows are gone from the store itself, not
  // just from the memory of the old one.
  manager_ = std::make_unique<AGQuarantineManager>(sender_, support_);
  ASSERT_TRUE(manager_->start().ok());
  EXPECT_EQ(manager_->countOfRecords(), 0u);
  EXPECT_FALSE(manager_->restoringFile());
}

TEST_F(QuarantineMessagesTest, AsyncCountAndRecords) {
  std::string a = file("a.bin", "one");
  ASSERT_TRUE(manager_->moveToQuarantineWithFilePath(a, info()));
  std::mutex m;
  std::condition_variable cv;
  // Empty until the block has run, which keeps "not called yet" apart from a count of zero.
  std::optional<uint64_t> count;
  std::optional<size_t> records;
  manager_->asyncGetCountOfAllRecordsWithCompleteBlock([&](uint64_t n) {
    std::lock_guard l(m);
    count = n;
    cv.notify_all();
  });
  manager_->asyncGetAllRecordsWithCompleteBlock([&](std::vector<QuaranFileRecord> r) {
    std::lock_guard l(m);
    records = r.size();
    cv.notify_all();
  });
  std::unique_lock l(m);
  // The two blocks may finish in either order, or before this wait begins, so the condition asks
  // for both values and does not count notifications.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return count && records; }));
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(*records, 1u);
}

TEST(QuarantineSharedManager, InstalledInstanceIsReturned) {
  RecordingSender sender;
  EXPECT_THROW(AGQuarantineManager::sharedManager(), std::logic_error);
  auto manager = std::make_shared<AGQuarantineManager>(sender, "/tmp/unused-quarantine-support");
  AGQuarantineManager::installShared(manager);
  EXPECT_EQ(&AGQuarantineManager::sharedManager(), manager.get());
  // Installing null empties the shared slot again, so later tests in this process do not find this
  // instance.
  AGQuarantineManager::installShared(nullptr);
  EXPECT_THROW(AGQuarantineManager::sharedManager(), std::logic_error);
}

// Many paths of one content (a worm's copies): one clean takes them all, every row shares the one
// stored file, and every copy comes back. Each add reads only what it needs of the rows of that
// content, so the work per file does not grow with the copies already taken.
TEST_F(QuarantineMessagesTest, HundredsOfCopiesOfOneFileAreCleanedInOneMessageAndRestored) {
  constexpr size_t kCopies = 500;  // each add is a durable commit: more copies only cost the suite time
  const std::string content = "the same worm everywhere";
  platform::Array batch;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kCopies; ++i) {
    // The remainder spreads the copies over 20 folders, 25 in each: number 43 becomes
    // copies/3/worm-43.exe.
    paths.push_back(file("copies/" + std::to_string(i % 20) + "/worm-" + std::to_string(i) + ".exe", content));
    batch.push_back(detection(paths.back()));
  }
  const std::string md5 = FileDigest::ofFile(paths.front()).value_or("");
  manager_->didReceiveMessageId(kAGMsgCleanVirus, Value(batch), kAGNodeApp, kRootSender);

  EXPECT_EQ(sender_.withId(kAGMsgCleanProgress).size(), kCopies);
  auto finished = sender_.withId(kAGMsgCleanFinished);
  ASSERT_EQ(finished.size(), 1u);
  const platform::Array* failed = finished[0].payload.asArray();
  // Success may come as the empty-message string, for which failed is null, or as an empty array.
  EXPECT_TRUE(!failed || failed->empty()) << finished[0].payload.description();
  EXPECT_EQ(manager_->countOfRecords(), kCopies);
  // One stored file, and beside it the record of each of its rows.
  std::set<std::string> stored;
  size_t recordFiles = 0;
  for (auto& e : fsys::directory_iterator(support_ + "/Quarantine")) {
    const std::string name = e.path().filename();
    // Matches names that start with the digest and a dash and end in .record, which is 7
    // characters. The length is tested before the subtraction, which would wrap around for a
    // shorter name and make substr throw.
    if (name.rfind(md5 + "-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".record") ++recordFiles;
    else stored.insert(name);
  }
  // Any other file left in the store, such as a second copy of the content, fails here.
  EXPECT_EQ(stored, std::set<std::string>{md5});
  EXPECT_EQ(recordFiles, kCopies);
  std::set<std::string> rowPaths;
  for (const auto& r : records()) {
    EXPECT_EQ(r.origMd5, md5);
    EXPECT_EQ(r.quaranName, md5);
    rowPaths.insert(r.origPath);
  }
  // Together with the row count of 500 this shows that each path has exactly one row.
  EXPECT_EQ(rowPaths, std::set<std::string>(paths.begin(), paths.end()));
  for (const auto& p : paths) ASSERT_FALSE(fsys::exists(p)) << p;

  manager_->restoreAllQuarantineFilesNow();
  for (const auto& p : paths) ASSERT_EQ(readFile(p), content) << p;
  EXPECT_EQ(manager_->countOfRecords(), 0u);
  // The shared stored file goes once the last row that uses it has been restored.
  EXPECT_FALSE(fsys::exists(storedPathOf(md5)));
}

}  // namespace
