// VXKextManager over a registry file, and the kernel-module registry read from fixture files.
#include <gtest/gtest.h>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/plist/Plist.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Kext/VXKextManager.h"

using platform::Dictionary;
using platform::Value;
using platform::testing::TempDir;

namespace {

// One extension as a test writes it to the registry file. A retained count above zero on a started
// one stands for a module in use, which the uninstall tests expect to be refused.
struct Kext {
  std::string id;
  std::string path;  // relative to the fixture folder; empty: unknown
  bool started;
  int64_t retained;
};

// Gives each test its own folder holding the registry file and the extension folders. The manager
// reaches its registry through a static setter, so install and TearDown swap it around every test.
class KextFixture : public ::testing::Test {
 protected:
  // Writes the whole registry anew, so a test may call it once per table row and entries of the
  // previous row are gone. Folders already on disk are left as they are.
  void install(const std::vector<Kext>& kexts, bool createFiles = true) {
    Dictionary all;
    for (const auto& k : kexts) {
      // An unknown path stays an empty string in the registry instead of being joined to the
      // fixture folder.
      std::string path = k.path.empty() ? std::string() : dir_ / k.path;
      if (createFiles && !path.empty()) {
        // A failing ASSERT here returns from install alone; the calling test goes on with its own
        // checks.
        ASSERT_TRUE(platform::fs::createDirectories(path + "/Contents").ok());
        platform::testing::writeFile(path + "/Contents/Info.plist", "x");
      }
      all.set(Value(k.id), Value(Dictionary{{Value(kOSBundlePathKey), Value(path)},
                                            {Value(kOSBundleStartedKey), Value(k.started)},
                                            {Value(kOSBundleRetainCountKey), Value(k.retained)}}));
    }
    ASSERT_TRUE(platform::plist::writeFile(registryPath(), Value(all), platform::plist::Format::Xml).ok());
    // Set after the file is written, with a new registry object, so the manager works on this
    // row's entries.
    VXKextManager::setRegistry(std::make_shared<FileKextRegistry>(registryPath()));
  }
  // Runs before dir_ is destroyed, so the manager does not keep a registry whose file has gone.
  void TearDown() override { VXKextManager::setRegistry(nullptr); }
  std::string registryPath() const { return dir_ / "registry.plist"; }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  // Opens the file with a separate registry object, so an unload counts here once it has been
  // written back to the file, not when the manager merely remembers it.
  bool loaded(const std::string& id) const {
    return FileKextRegistry(registryPath()).loadedKextInfo().contains(id);
  }

  TempDir dir_;
};

}  // namespace

// A stopped and an absent extension both give false; the log line is what tells them apart, so its
// exact wording is checked.
TEST_F(KextFixture, RunningStatus) {
  install({{"com.a.started", "A.kext", true, 0}, {"com.a.stopped", "B.kext", false, 0}});
  struct Case {
    std::string id;
    bool running;
    std::string line;
  } cases[] = {
      {"com.a.started", true, "kext is installed and running"},
      {"com.a.stopped", false, "kext is installed but no running"},
      {"com.a.absent", false, "kext is not installed"},
  };
  for (const auto& c : cases) {
    platform::log::Capture capture;
    EXPECT_EQ(VXKextManager::getKextRunningStatusByBundleId(c.id), c.running) << c.id;
    EXPECT_TRUE(capture.contains(c.line)) << c.id;
  }
}

// Separates two kinds of no answer: an empty string when nothing matches, and nullopt when the
// argument itself is empty.
TEST_F(KextFixture, LookUpsWalkTheWholeRegistry) {
  install({{"com.a.one", "One.kext", true, 0}, {"com.a.two", "Two.kext", true, 0}, {"com.a.nopath", "", true, 0}});
  EXPECT_EQ(VXKextManager::getKextBundleIdByPath(path("Two.kext")), "com.a.two");
  EXPECT_EQ(VXKextManager::getKextBundleIdByPath(path("Three.kext")), "");
  // The registry does hold an entry with an empty path, com.a.nopath, yet an empty argument must
  // not match it.
  EXPECT_EQ(VXKextManager::getKextBundleIdByPath(""), std::nullopt);
  EXPECT_EQ(VXKextManager::getKextPathByBundleId("com.a.one"), path("One.kext"));
  // Same answer as for com.a.absent below: a loaded extension without a path and an unknown one
  // look alike to the caller.
  EXPECT_EQ(VXKextManager::getKextPathByBundleId("com.a.nopath"), "");
  EXPECT_EQ(VXKextManager::getKextPathByBundleId("com.a.absent"), "");
  EXPECT_EQ(VXKextManager::getKextPathByBundleId(""), std::nullopt);
}

// Result codes by path: 1 removed, -1 unload refused, -2 nothing at the path.
TEST_F(KextFixture, UninstallByPath) {
  struct Case {
    const char* what;
    std::vector<Kext> kexts;
    std::string path;
    int64_t result;
    bool pathRemains;
    bool stillLoaded;
    bool looseFolder = false;  // a folder at the path that no loaded extension names
  };
  // The last two rows differ in the started flag. Stopped with 3 references, the folder goes and
  // the registry entry stays; running with 2 references, the unload fails first, so both stay.
  const Case cases[] = {
      {"a path that does not exist", {}, "Gone.kext", -2, false, false},
      {"a path of no loaded extension is removed without an unload", {}, "Loose.kext", 1, false, false, true},
      {"a running extension is unloaded, then removed", {{"com.k", "K.kext", true, 0}}, "K.kext", 1, false, false},
      {"a loaded but stopped extension is removed without an unload", {{"com.k", "K.kext", false, 3}}, "K.kext", 1,
       false, true},
      {"a running extension still in use stays", {{"com.k", "K.kext", true, 2}}, "K.kext", -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.kexts);
    if (c.looseFolder) {
      ASSERT_TRUE(platform::fs::createDirectories(path(c.path)).ok());
    }
    platform::log::Capture capture;
    EXPECT_EQ(VXKextManager::uninstallKextWithPath(path(c.path)), c.result);
    EXPECT_EQ(platform::fs::exists(path(c.path)), c.pathRemains);
    // Rows without extensions expect false simply because their registry is empty.
    EXPECT_EQ(loaded("com.k"), c.stillLoaded);
    EXPECT_TRUE(capture.contains("uninstallKext kext path is " + path(c.path)));
    // Results 1 and -1 each have a log line of their own; for -2 just the common line above is
    // checked.
    if (c.result == 1) {
      EXPECT_TRUE(capture.contains("Removing kernel extension path :[" + path(c.path) + "], success YES"));
    } else if (c.result == -1) {
      EXPECT_TRUE(capture.contains("stop remove kext, because unload failed"));
    }
  }
}

// By identifier there are two more codes: -3 for an empty identifier and -4 when no path is found
// for it.
TEST_F(KextFixture, UninstallByBundleId) {
  struct Case {
    const char* what;
    std::vector<Kext> kexts;
    std::string id;
    int64_t result;
    bool pathRemains;
  };
  // Each row installs the same K.kext, so one check on that folder shows whether a refused call
  // left it alone. A single reference is enough for -1.
  const Case cases[] = {
      {"an empty identifier", {{"com.k", "K.kext", true, 0}}, "", -3, true},
      {"an identifier that is not loaded removes nothing", {{"com.k", "K.kext", true, 0}}, "com.other", -4, true},
      {"a loaded extension is unloaded and removed", {{"com.k", "K.kext", true, 0}}, "com.k", 1, false},
      {"an extension in use stays", {{"com.k", "K.kext", true, 1}}, "com.k", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.kexts);
    EXPECT_EQ(VXKextManager::uninstallKextWithBundleId(c.id), c.result);
    EXPECT_EQ(platform::fs::exists(path("K.kext")), c.pathRemains);
  }
}

// The unload takes effect although there is no folder to remove afterwards.
TEST_F(KextFixture, AnExtensionWithoutAPathIsUnloadedButNotRemoved) {
  install({{"com.k", "", true, 0}});
  platform::log::Capture capture;
  // The code is the same as for an identifier that is not loaded, so -4 alone does not say whether
  // an unload took place; the registry check below does.
  EXPECT_EQ(VXKextManager::uninstallKextWithBundleId("com.k"), -4);
  EXPECT_FALSE(loaded("com.k"));
  EXPECT_TRUE(capture.contains("can't get path by bundleId:com.k, stop remove"));
}

// Feeds the registry a module list and a dependency index in the kernel's text formats, and checks
// how the two are joined by module name.
TEST(KextRegistry, KernelModulesFromTheirFiles) {
  TempDir dir;
  // Columns are name, size, reference count, users, state and address. The last line has too few
  // columns and must be skipped.
  platform::testing::writeFile(dir / "modules",
                                   "ag_filter 16384 0 - Live 0x0000000000000000\n"
                                   "snd_hda 65536 3 snd_pcm, Live 0x0000000000000000\n"
                                   "half_loaded 4096 0 - Loading 0x0000000000000000\n"
                                   "malformed\n");
  // File names may use a hyphen where the module list has an underscore: ag-filter.ko belongs to
  // ag_filter, and snd-hda.ko.xz, compressed, to snd_hda. Paths are relative to the folder given
  // to the registry.
  platform::testing::writeFile(dir / "modules.dep",
                                   "kernel/drivers/misc/ag-filter.ko: \n"
                                   "kernel/sound/snd-hda.ko.xz: kernel/sound/snd-pcm.ko.xz\n");
  ProcModulesRegistry registry(dir / "modules", dir.path());
  Dictionary info = registry.loadedKextInfo();
  // Four lines in, three entries out.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info["ag_filter"][kOSBundlePathKey], Value(dir / "kernel/drivers/misc/ag-filter.ko"));
  EXPECT_EQ(info["ag_filter"][kOSBundleStartedKey], Value(true));
  EXPECT_EQ(info["snd_hda"][kOSBundlePathKey], Value(dir / "kernel/sound/snd-hda.ko.xz"));
  EXPECT_EQ(info["snd_hda"][kOSBundleRetainCountKey].int64Value(), 3);
  // The Loading state counts as not started, and with no line in modules.dep the path is empty but
  // the key is present.
  EXPECT_EQ(info["half_loaded"][kOSBundleStartedKey], Value(false));
  EXPECT_EQ(info["half_loaded"][kOSBundlePathKey], Value(std::string()));
}
