// The scanning side of the quarantine's checks: the cloud MD5 of an open file, and the engine's
// fresh verdict for paths without a detection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/AGEngineDetectionVerifier.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/Util/CloudMd5Calculator.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/tests/PeBuilder.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/server/tests/ScanTestSupport.h"

using namespace scanservertest;

namespace {

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(DetectionVerifier, CloudMd5OfAnOpenFileIsTheDetectionsDigest) {
  TempDir dir;
  pebuild::Image pe;
  pe.fileSize = 0x400000;
  pe.entryPoint = 0x1000;
  pe.sections = {{".text", 0x10000, 0x1000, 0x10000, 0x400}};
  const std::string cases[] = {
      "small file",
      std::string(0x300001, 'n'),                 // large, not a PE image: the whole-file MD5
      bytesOf(pebuild::build(pe, true)),          // large PE image: the sub-MD5
  };
  AGEngineDetectionVerifier verifier;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.file("f" + std::to_string(i), cases[i]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The path is taken away: the digest comes from the open file.
    const auto expected = CloudMd5Calculator::getFileCloudMd5(path);
    ASSERT_TRUE(expected);
    ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
    const std::string md5 = FileDigest::ofDescriptor(fd).value();
    EXPECT_EQ(*expected == md5, i != 2);  // only the PE image's cloud MD5 is not its MD5
    EXPECT_EQ(verifier.cloudMd5OfOpenFile(fd, md5), expected);
    ::close(fd);
  }
}

TEST(DetectionVerifier, RescanReportsWhatTheEngineStillFinds) {
  TempDir dir;
  const std::string bad = dir.file("bad", "EVIL inside"), good = dir.file("good", "fine");
  AGEngineDetectionVerifier verifier([](int64_t) -> EngineRef { return std::make_shared<ContentEngine>(); });
  auto verdicts = verifier.rescan({bad, good, dir.path() + "/missing"});
  ASSERT_EQ(verdicts.size(), 3u);
  ASSERT_TRUE(verdicts[0]);
  EXPECT_EQ(verdicts[0]->virusInfo.virusName, "Test.Evil");
  EXPECT_EQ(verdicts[0]->cloudMd5, CloudMd5Calculator::getFileCloudMd5(bad).value());
  EXPECT_FALSE(verdicts[1]);
  EXPECT_FALSE(verdicts[2]);
  // Without an engine nothing is found again.
  AGEngineDetectionVerifier none([](int64_t) -> EngineRef { return nullptr; });
  auto nothing = none.rescan({bad});
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_FALSE(nothing[0]);
}

}  // namespace
