// A root for the install routines: a temporary folder set as the root, the test anchors, a
// launchctl that records its calls, and small bundles signed with the test PKI.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frameworks/AGCommon/CommonFunc.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

namespace installtest {

// Builds the disk state that install and upgrade tests start from and reads back what they leave
// behind. A test derives from InstallRoot, whose constructor redirects system paths into a
// temporary folder before the test body runs, then describes a bundle with BundleSpec and has
// makeBundle write and sign its parts. Afterwards snapshot and modeOf reduce files to values that
// can be compared, and launchctlCalls gives the recorded job commands in order.
enum class Signer { Maker, Foreign, None };

// The build's test PKI (defined with the build's paths in install_test.cpp).
std::string testPki();

inline platform::codesign::SigningIdentity identityOf(Signer signer) {
  // Signer::None would select the maker's files here, so signFile returns before asking for an
  // identity.
  const std::string pki = testPki();
  const std::string leaf = signer == Signer::Foreign ? "foreign" : "maker";
  return {pki + "/" + leaf + ".pem", pki + "/" + leaf + ".key", pki + "/" + leaf + "-chain.pem"};
}

inline void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // A fatal assertion returns from this helper alone: the test is marked failed, but the caller
  // carries on with its next statement.
  ASSERT_TRUE(platform::fs::createDirectories(platform::fs::deletingLastPathComponent(path), 0755).ok());
  platform::testing::writeFile(path, text, mode);
}

inline void signFile(const std::string& path, const std::string& identifier, Signer signer = Signer::Maker) {
  if (signer == Signer::None) return;
  auto s = platform::codesign::signProgram(path, identifier, identityOf(signer));
  ASSERT_TRUE(s.ok()) << s.error().description();
}

// Label and program go in without XML escaping, so they must not hold characters such as '&' or
// '<'.
inline std::string plistText(const std::string& label, const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>" + label +
         "</string><key>Program</key><string>" + program + "</string></dict></plist>\n";
}

// The parts of a bundle, each with its signing identifier.
struct BundleSpec {
  std::string version = "6.1.0";
  std::string identifier = "com.veltrano.Aegiron";
  Signer signer = Signer::Maker;
  bool withSorv = true;
  // Compared as a whole string with the part's path in makeBundle, such as
  // "Contents/Library/sorv/Sorv"; a value matching no part leaves nothing unsigned.
  std::string unsignedPart;  // one part (relative to the bundle) left unsigned

  static BundleSpec ofVersion(std::string v) {
    BundleSpec s;
    s.version = std::move(v);
    return s;
  }
  // The setters return a reference to the same object, so a chain begun on ofVersion's temporary
  // can be passed straight to makeBundle but must be copied to be kept longer.
  BundleSpec& by(Signer who) { signer = who; return *this; }
  BundleSpec& forProgram(std::string id) { identifier = std::move(id); return *this; }
  BundleSpec& withoutSorv() { withSorv = false; return *this; }
  BundleSpec& leavingUnsigned(std::string part) { unsignedPart = std::move(part); return *this; }
};

// The spec's identifier goes into Info.plist alone, while the parts keep their fixed signing
// identifiers. A bundle can thus name another application and still carry the maker's signatures.
inline void makeBundle(const std::string& bundle, const BundleSpec& spec = {}) {
  write(bundle + "/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" + spec.identifier + "</string>"
        "<key>CFBundleExecutable</key><string>Aegiron</string>"
        "<key>CFBundleShortVersionString</key><string>" + spec.version + "</string></dict></plist>\n");
  // The version is part of the daemon, helper and engine texts, so bundles of two versions differ
  // in content: "daemon 6.1.0" against "daemon 6.2.0".
  const std::vector<std::tuple<std::string, std::string, std::string, mode_t>> parts = {
      {"Contents/MacOS/Aegiron", "#!/bin/sh\nexit 0\n", "com.veltrano.Aegiron", 0755},
      {"Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon", "daemon " + spec.version, "com.veltrano.Aegiron.daemon", 0755},
      {"Contents/Library/LaunchServices/com.veltrano.Aegiron.helper", "helper " + spec.version, "com.veltrano.Aegiron.helper", 0755},
      {"Contents/Resources/com.veltrano.Aegiron.daemon.plist",
       plistText("com.veltrano.Aegiron.daemon", "/Applications/Aegiron.app/Contents/Library/LaunchServices/com.veltrano.Aegiron.daemon"),
       "com.veltrano.Aegiron", 0644},
      {"Contents/Resources/com.veltrano.Aegiron.helper.plist",
       plistText("com.veltrano.Aegiron.helper", "/Applications/Aegiron.app/Contents/Library/LaunchServices/com.veltrano.Aegiron.helper"),
       "com.veltrano.Aegiron", 0644},
      {"Contents/Resources/com.veltrano.Aegiron.startup.plist", plistText("com.veltrano.Aegiron.startup", "/x"),
       "com.veltrano.Aegiron", 0644},
      {"Contents/Library/sorv/Sorv", "engine " + spec.version, "com.veltrano.Aegiron.sorv", 0755},
      {"Contents/Library/sorv/main.db", "signatures " + spec.version, "com.veltrano.Aegiron.sorv", 0644},
  };
  for (const auto& [rel, text, id, mode] : parts) {
    // Matches both engine parts, the program and its database, so withoutSorv drops the whole
    // folder.
    if (!spec.withSorv && rel.find("/sorv/") != std::string::npos) continue;
    write(bundle + "/" + rel, text, mode);
    // Signing follows writing because a signature covers the content present when it is made.
    if (rel != spec.unsignedPart) signFile(bundle + "/" + rel, id, spec.signer);
  }
}

// Every item below path: relative name -> "<mode> <uid> <content digest or link target>".
inline std::map<std::string, std::string> snapshot(const std::string& path) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing path gives an empty map, the same as an empty folder; path itself never gets an
  // entry.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return out;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = S_ISREG(st.st_mode) ? CommonFunc::getFileMd5WithPath(it->path()).value_or("?")
                       : S_ISLNK(st.st_mode) ? std::filesystem::read_symlink(it->path()).string()
                                             : std::string("dir");
    std::ostringstream line;
    // Octal applies to the mode only: a 0644 file of uid 501 reads "644 501 " and then its digest.
    line << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << " " << what;
    out[std::filesystem::relative(it->path(), path).string()] = line.str();
  }
  return out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A missing item gives 0, and a link is reported by its own mode, not its target's.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A root with the test anchors and a launchctl that appends each call (its arguments joined by
// spaces) to <root>/launchctl.calls.
class InstallRoot : public ::testing::Test {
 protected:
  InstallRoot() : scoped_(dir_.path()) {
    for (const char* kind : {"vendor", "trusted"}) {
      // Relies on path() keeping the trailing '/'; otherwise the kind would be glued on as
      // "anchorsvendor".
      std::string anchors = path("/etc/aegiron/anchors/") + kind;
      EXPECT_TRUE(platform::fs::createDirectories(anchors).ok());
      EXPECT_TRUE(platform::fs::copyItem(testPki() + "/vendor-root.pem", anchors + "/vendor-root.pem").ok());
    }
    // This launchctl exits 0 whatever it is asked, so a test sees which commands were issued but
    // no job is loaded.
    write(path("/bin/launchctl"), "#!/bin/sh\necho \"$*\" >> \"" + path("/launchctl.calls") + "\"\nexit 0\n", 0755);
    ::chmod(dir_.path().c_str(), 0755);
  }
  // Where the root's table puts systemPath under this root (a trailing '/' is kept).
  std::string path(const std::string& systemPath) const {
    // The size check keeps "/" alone from gaining a second slash.
    return platform::root::under(dir_.path(), systemPath) + (systemPath.size() > 1 && systemPath.back() == '/' ? "/" : "");
  }
  std::string bundle() const { return path("/Applications/Aegiron.app"); }
  std::string support() const { return path("/Library/Application Support/Aegiron"); }
  std::vector<std::string> launchctlCalls() const {
    // With no calls recorded the file does not exist, the stream fails to open and the result is
    // empty.
    std::ifstream in(path("/launchctl.calls"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearLaunchctlCalls() const { ::unlink(path("/launchctl.calls").c_str()); }

  // Declared before scoped_, since members are built in this order and destroyed in reverse: the
  // folder exists before it becomes the root and outlasts that setting.
  platform::testing::TempDir dir_{"/tmp"};
  platform::root::ScopedRoot scoped_;
};

}  // namespace installtest
