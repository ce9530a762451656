/*
 * Checks the raw crash dump path from text to stored upload record. dumpText builds one complete
 * dump, and the reader tests parse it, damage it one piece at a time, and turn it into a report
 * whose frames are resolved against the image list in the dump. The Converter fixture then puts
 * such dumps as files into a temporary store and runs the converter on them. Those tests judge the
 * result by the returned count, the stored records and the files that remain.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "crashreport/crash/capture/FNCRawCrashConverter.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/testing/TempFolder.h"

namespace fennic {
namespace {

// Each byte becomes two lowercase digits, high half first, so "app" gives "617070". Empty input
// gives "-" so that the field still takes up a place in the space-separated dump line. The
// unsigned char loop variable keeps bytes above 0x7f from becoming negative indexes.
std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

// A dump of a crash in an image that is not loaded here (its build-id is unknown).
std::string dumpText(const std::string& uuid = "UUID-1") {
  // The fixed numbers are what the tests below rely on. The regs line holds 21 hexadecimal values,
  // 1 to 15 (0x15 is 21), because std::string(" 1", 0) has length zero and adds nothing. The image
  // starts at 0x400000 with size 0x1fff, so the first two frames lie inside it and 0x999999 does
  // not.
  return "FNCRAW 1\npid 4242\ntime 1700000000000\nuuid " + hex(uuid) +
         "\nkind 2\nsignal 11 1 0x0000000000000010\ncrashed 0\n"
         "thread 0 4242 1 " + hex("app") + "\nregs" + std::string(" 1", 0) +
         " 1 2 3 4 5 6 7 8 9 a b c d e f 10 11 12 13 14 15\nexc 14 6 10\nframes 3 401010 401234 999999\n"
         "thread 1 4243 4 " + hex("worker-0") + "\nframes 0\n"
         "image 400000 1fff 62 " + hex(std::string("\x01\x02\x03\x04", 4)) + " " + hex("/opt/app/bin/app") + "\nend\n";
}

TEST(RawDumpReader, ReadsAWholeDump) {
  auto d = FNCParseRawDump(dumpText());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pid, 4242);
  EXPECT_EQ(d->identifier, "UUID-1");
  EXPECT_EQ(d->faultAddress, 0x10u);
  ASSERT_EQ(d->threads.size(), 2u);
  EXPECT_EQ(d->threads[0].frames.size(), 3u);
  ASSERT_TRUE(d->threads[0].registers);
  // The last of the 21 registers, at index 20, carries hexadecimal 15; reading the list as decimal
  // would give 15 instead of 21.
  EXPECT_EQ((*d->threads[0].registers)[20], 0x15u);
  // Thread 1 has no regs line, so its registers must stay unset rather than become a list of
  // zeros.
  EXPECT_FALSE(d->threads[1].registers);
  EXPECT_EQ(d->threads[1].name, "worker-0");
  ASSERT_EQ(d->images.size(), 1u);
  EXPECT_EQ(d->images[0].path, "/opt/app/bin/app");
}

TEST(RawDumpReader, RefusesWhatIsNotAWholeDump) {
  std::string good = dumpText();
  // Each case changes just the first match in a fresh copy of the good dump, so a refusal comes
  // from that one change. The searched text must occur in dumpText: a failed find gives npos, and
  // replace then throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 4),                     // no "end": the writer did not finish
      good + "more\n",                                     // anything after the end
      replaced("FNCRAW 1", "FNCRAW 2"),                    // another format
      replaced("frames 3 ", "frames 4 "),                  // a count that does not match
      replaced("frames 0", "frames 501"),                  // over the limit
      replaced("thread 1 ", "thread 5 "),                  // threads out of order
      replaced("crashed 0", "crashed 7"),                  // no such thread
      replaced(hex("worker-0"), "abc"),                    // odd hex text
      replaced("kind 2", "kind 9"),
      replaced("401234", "40123z"),
      replaced("pid 4242", "pid 99999999999999999999"),
  };
  for (const auto& c : cases) EXPECT_FALSE(FNCParseRawDump(c)) << c.substr(0, 80);
}

TEST(RawDumpReader, AnImageThatIsNotLoadedKeepsTheAddressForm) {
  auto report = FNCReportFromRawDump(*FNCParseRawDump(dumpText()));
  EXPECT_EQ(report->crashName, "SIGSEGV");
  EXPECT_EQ(report->crashReason, "SEGV_MAPERR");
  EXPECT_EQ(report->faultAddress, "0x0000000000000010");
  ASSERT_TRUE(report->crashedThread);
  const auto& frames = report->crashedThread->stackFrames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->module, "app");
  EXPECT_EQ(frames[0]->baseAddress, 0x400000u);
  // Offsets count from the image base: 0x401010 - 0x400000 = 0x1010.
  EXPECT_EQ(frames[0]->offset, 0x1010u);
  EXPECT_FALSE(frames[0]->symbol);
  EXPECT_EQ(frames[2]->module, "???");  // outside every image
  EXPECT_EQ(report->registers().size(), 21u);
  ASSERT_EQ(report->images().size(), 1u);
  EXPECT_EQ(report->images()[0]->uuid, "01020304");
  // The end address is base plus size, 0x400000 + 0x1fff.
  EXPECT_EQ(report->images()[0]->endAddress, 0x401fffu);
  EXPECT_EQ(report->images()[0]->arch, "x86_64");
}

class Converter : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::makeTempFolder("fnc-convert");
    store_ = std::make_unique<FNCDataManager>(root_);
    folder_ = store_->crashLogDirectoryPath();
    std::system(("mkdir -p '" + folder_ + "'").c_str());
  }
  void TearDown() override {
    // The store is destroyed before its folder is deleted, so it does not outlive the directory it
    // was built on.
    store_.reset();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a converter call reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(folder_ + "/" + name) << text; }
  bool exists(const std::string& name) { return access((folder_ + "/" + name).c_str(), F_OK) == 0; }
  std::vector<std::shared_ptr<const FNCExceptionUpload>> records() {
    auto pkg = store_->fetchObjWithKey(std::string(FNCPersistentExceptionsKey), FNCPersistenceTypeCrash)
                   .objectAs<FNCExceptionUploadPackage>();
    // With no stored package the result is an empty list, so callers can compare sizes without a
    // null check.
    return pkg ? objectsIn<FNCExceptionUpload>(pkg->list) : decltype(records()){};
  }
  std::string root_, folder_;
  std::unique_ptr<FNCDataManager> store_;
};

TEST_F(Converter, AddsEachReportOnceAndRemovesWhatItRead) {
  put("fennic-data-RawCrash-4242", dumpText("UUID-1"));
  put("fennic-data-RawCrash-4243", dumpText("UUID-1"));  // the same report twice
  put("fennic-data-RawCrash-4244", "FNCRAW 1\ngarbage\n");
  put(".fennic-data-RawCrash-4245.tmp", "half");
  put("fennic-data-RawCrash-" + std::to_string(getpid()), dumpText("MINE"));  // this process's own
  // The count is of reports added, not of files read: the duplicate, the garbage and the
  // half-written file are all removed but add nothing.
  EXPECT_EQ(FNCRawCrashConverter::convertPendingDumps(*store_), 1);
  auto list = records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->expuid, "UUID-1");
  EXPECT_EQ(list[0]->crashThread, "0 app");
  // The stack text gives the image base in hexadecimal and the offset in decimal: 0x1010 is 4112.
  EXPECT_NE(list[0]->callStack->find("0x0000000000400000 + 4112"), std::string::npos) << *list[0]->callStack;
  for (const char* gone : {"fennic-data-RawCrash-4242", "fennic-data-RawCrash-4243", "fennic-data-RawCrash-4244",
                           ".fennic-data-RawCrash-4245.tmp"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // A dump under the running process's own pid must be left in place and its report not stored.
  EXPECT_TRUE(exists("fennic-data-RawCrash-" + std::to_string(getpid())));

  // A later dump joins the stored list; one already stored is dropped.
  put("fennic-data-RawCrash-5000", dumpText("UUID-2"));
  put("fennic-data-RawCrash-5001", dumpText("UUID-1"));
  EXPECT_EQ(FNCRawCrashConverter::convertPendingDumps(*store_), 1);
  EXPECT_EQ(records().size(), 2u);
  EXPECT_FALSE(exists("fennic-data-RawCrash-5001"));
  // The dump named after this process is still in the folder here, and it must not count on a
  // repeated run either.
  EXPECT_EQ(FNCRawCrashConverter::convertPendingDumps(*store_), 0);
}

}  // namespace
}  // namespace fennic
