// The install side's costly paths against references doing the same work, in the same run:
//   - the whole process table (unsorted and by resident size) against `ps` printing the same fields;
//   - an engine update of a 64 MiB signed file (copy into the engine folder, flush, signature check,
//     renames, the sources removed) against the same steps by hand (copy_file_range, fsync, the CMS
//     signature and the file's SHA-256 checked with OpenSSL calls, rename, unlink);
//   - the check of the build's bundle (no link in it, every part the upgrade checks) against the
//     same walk and signature checks by hand on the same files;
//   - the upgrade's check and swap (the new bundle copied into a private staging folder without
//     following a link, given to the daemon's user, checked, exchanged with the installed one:
//     appUpgradeLogic until its bundle is in place) against the same copy, ownership walk (which
//     refuses links), checks, durable journal and exchange by hand; the
//     whole upgrade (with the jobs, the support files and the clean-up) is printed beside it.
// The signature checks by hand load the anchors once per check of a bundle (or of a file), parse
// the code directory, compare the leaf's common name and the identifier with what the maker's
// requirement asks, check the leaf's code-signing usage and verify its chain.
// Rounds alternate between ours and the reference; each row gives both medians and the median of
// the rounds' ratios with their lowest and highest (ours / reference: above 1 means ours is slower).
//   install_bench [rounds (default 5)]
#include "aegiron_build_paths.h"
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/Median.h"
#include "bench/common/ReferenceDigest.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGLaunchdPaths.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstall.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGInstallSupport.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Install/AGUpdateService.h"
#include "Tools/AGDaemon/AGDaemon/MainService/ProcessMon/JorvProcessInfo.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Xpc/AGServiceDelegate.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "platform/proc/Processes.h"
#include "frameworks/AGCommon/AGAppRunningUtil.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run of a side: its time in seconds, negative when it failed.
using Run = std::function<double()>;
Run timed(std::function<bool()> work) {
  return [work = std::move(work)] {
    auto t0 = Clock::now();
    return work() ? since(t0) : -1.0;
  };
}

// Medians of rounds that alternate between the two sides; each side's prepare runs untimed before
// it. A side that fails ends the bench.
struct Pair {
  double ours = 0, reference = 0;
  // The ratio of each round (ours / reference): its median and spread.
  double ratio = 0, lowest = 0, highest = 0;
};
Pair alternate(int rounds, const std::function<void()>& prepareOurs, const Run& ours,
               const std::function<void()>& prepareReference, const Run& reference) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const auto& prepare = side == 0 ? prepareOurs : prepareReference;
      if (prepare) prepare();
      double t = (side == 0 ? ours : reference)();
      if (t < 0) {
        std::fprintf(stderr, "install bench: the %s failed\n", side == 0 ? "system's run" : "reference");
        std::exit(1);
      }
      (side == 0 ? a : b).push_back(t);
    }
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0.0);
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return {bench::median(a), bench::median(b), bench::median(ratios), ratios.empty() ? 0 : *lo,
          ratios.empty() ? 0 : *hi};
}

// The medians of both sides and the median of the rounds' ratios with their spread.
void report(const char* what, const Pair& p, const char* refName, const char* goal = nullptr) {
  std::printf("%-30s %9.2f ms   %-28s %9.2f ms   ratio %5.2f (%.2f-%.2f)", what, p.ours * 1e3, refName,
              p.reference * 1e3, p.ratio, p.lowest, p.highest);
  if (goal) std::printf("   goal: %s", goal);
  std::printf("\n");
}

platform::codesign::SigningIdentity maker() {
  const std::string pki = AEGIRON_TEST_PKI;
  return {pki + "/maker.pem", pki + "/maker.key", pki + "/maker-chain.pem"};
}

// Flushes everything written so far, so that no timed run pays for an earlier one's writeback.
void settle(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::syncfs(fd), ::close(fd);
}

// --- the signature check by hand --------------------------------------------------------------------

class HandChecker {
 public:
  // The anchors of the root (vendor and trusted folders).
  explicit HandChecker(const std::string& root) : store_(X509_STORE_new()), maker_(AGCertificateNameSetting()) {
    for (const char* kind : {"vendor", "trusted"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root + "/etc/aegiron/anchors/" + kind, ec)) {
        if (e.path().extension() != ".pem") continue;
        BIO* bio = BIO_new_file(e.path().c_str(), "r");
        while (X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
          X509_STORE_add_cert(store_, c);
          X509_free(c);
        }
        BIO_free(bio);
      }
    }
  }
  ~HandChecker() { X509_STORE_free(store_); }
  HandChecker(const HandChecker&) = delete;
  HandChecker& operator=(const HandChecker&) = delete;

  // The file at path (opened without following a link) and its signature beside it.
  bool checkAt(const std::string& path, const std::string& identifier) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = check(fd, path + platform::codesign::kSignatureSuffix, identifier);
    ::close(fd);
    return ok;
  }

  bool check(int fd, const std::string& signaturePath, const std::string& identifier) const {
    BIO* in = BIO_new_file(signaturePath.c_str(), "rb");
    CMS_ContentInfo* cms = in ? d2i_CMS_bio(in, nullptr) : nullptr;
    BIO_free(in);
    if (!cms) return false;
    BIO* content = BIO_new(BIO_s_mem());
    bool ok = CMS_verify(cms, nullptr, nullptr, nullptr, content, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    char* text = nullptr;
    long len = BIO_get_mem_data(content, &text);
    const std::string directory = ok && len > 0 ? std::string(text, size_t(len)) : std::string();
    BIO_free(content);
    const std::string expected = "aegiron-code-directory 1\nidentifier " + identifier + "\nsha256 ";
    ok = ok && directory == expected + bench::referenceDigest(EVP_sha256(), fd) + "\n";
    STACK_OF(X509)* signers = ok ? CMS_get0_signers(cms) : nullptr;
    X509* leaf = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    const uint32_t flags = leaf ? X509_get_extension_flags(leaf) : 0;
    ok = leaf && X509_check_ca(leaf) == 0 && (flags & EXFLAG_XKUSAGE) &&
         (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) && (flags & EXFLAG_KUSAGE) &&
         (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) && commonName(leaf) == maker_;
    if (ok) {
      STACK_OF(X509)* included = CMS_get1_certs(cms);
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      ok = X509_STORE_CTX_init(ctx, store_, leaf, included) == 1 &&
           X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY) == 1 && X509_verify_cert(ctx) == 1;
      X509_STORE_CTX_free(ctx);
      sk_X509_pop_free(included, X509_free);
    }
    CMS_ContentInfo_free(cms);
    return ok;
  }

 private:
  static std::string commonName(X509* cert) {
    char name[256] = {};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return n > 0 ? std::string(name, size_t(n)) : std::string();
  }

  X509_STORE* store_;
  std::string maker_;  // the common name the maker's requirement asks of the leaf
};

// The parts of a bundle the upgrade checks, with their identifiers.
std::vector<std::pair<std::string, std::string>> sealedParts(const std::string& bundle) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {bundle + "/Contents/MacOS/Aegiron", kAGAppIdentifier},
      {bundle + "/" + kAGBundleDaemonExecutable, kAGDaemonIdentifier},
      {bundle + "/" + kAGBundleHelperExecutable, kAGHelperIdentifier},
      {bundle + "/" + kAGBundleDaemonPlist, kAGAppIdentifier},
      {bundle + "/" + kAGBundleHelperPlist, kAGAppIdentifier},
      {bundle + "/" + kAGBundleStartupPlist, kAGAppIdentifier},
  };
  for (const auto& e : fs::recursive_directory_iterator(bundle + "/" + kAGBundleSorvDir))
    if (e.is_regular_file() && e.path().extension() != platform::codesign::kSignatureSuffix)
      parts.emplace_back(e.path(), kAGSorvIdentifier);
  return parts;
}

bool checkBundleByHand(const std::string& bundle, const std::string& root) {
  // No link anywhere in the bundle, as the upgrade requires.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_symlink(ec)) return false;
  if (ec) return false;
  HandChecker checker(root);
  for (const auto& [path, identifier] : sealedParts(bundle))
    if (!checker.checkAt(path, identifier)) return false;
  return true;
}

// Copies the open file in into a new private file of folder; the new file's path, or "".
std::string copyIntoFolder(int in, const std::string& folder, mode_t mode) {
  std::string temp = folder + "/.update.XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return "";
  ssize_t n = 0;
  while ((n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0)) > 0) {
  }
  bool ok = n == 0 && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  ::close(out);
  if (!ok) ::unlink(temp.c_str());
  return ok ? temp : "";
}

// The engine update by hand: source and signature into the engine folder, checked, renamed.
bool updateByHand(const std::string& source, const std::string& folder, const std::string& root) {
  const std::string sig = source + platform::codesign::kSignatureSuffix;
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int sigIn = ::open(sig.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string copy = in >= 0 ? copyIntoFolder(in, folder, 0755) : "";
  std::string sigCopy = sigIn >= 0 ? copyIntoFolder(sigIn, folder, 0644) : "";
  if (in >= 0) ::close(in);
  if (sigIn >= 0) ::close(sigIn);
  bool ok = !copy.empty() && !sigCopy.empty();
  if (ok) {
    HandChecker checker(root);
    int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && checker.check(fd, sigCopy, kAGSorvIdentifier);
    if (fd >= 0) ::close(fd);
  }
  const std::string name = fs::path(source).filename();
  ok = ok && ::rename(sigCopy.c_str(), (folder + "/" + name + platform::codesign::kSignatureSuffix).c_str()) == 0 &&
       ::rename(copy.c_str(), (folder + "/" + name).c_str()) == 0;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && ::fsync(dir) == 0 && ::unlink(source.c_str()) == 0 && ::unlink(sig.c_str()) == 0;
  ::close(dir);
  return ok;
}

// The upgrade's check and swap by hand.
bool swapByHand(const std::string& source, const std::string& installed, const std::string& staging,
                const std::string& root) {
  std::error_code ec;
  fs::create_directory(staging, ec);
  ::chmod(staging.c_str(), 0700);
  const std::string staged = staging + "/Aegiron.app";
  fs::copy(source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return false;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Folders and files only (a link refuses the bundle), each made the daemon's and closed to others.
  auto adopt = [&](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
           ::lchown(p.c_str(), uid, gid) == 0 && ::chmod(p.c_str(), st.st_mode & 0755) == 0;
  };
  bool ok = adopt(staged);
  for (fs::recursive_directory_iterator it(staged, ec), end; ok && !ec && it != end; it.increment(ec))
    ok = adopt(it->path());
  if (!ok || ec || !checkBundleByHand(staged, root)) return false;
  // The journal of what is about to happen, durable before the exchange: written beside, flushed,
  // renamed into place, its folder flushed.
  const std::string journal = staging + "/journal", temporary = journal + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string record = "installing 1.0 " + source + "\n";
  ok = fd >= 0 && ::write(fd, record.data(), record.size()) == ssize_t(record.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && ::rename(temporary.c_str(), journal.c_str()) == 0 && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok && ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0;
}

void copyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(fs::path(to).parent_path(), ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "install bench: cannot copy %s: %s\n", from.c_str(), ec.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  platform::log::setEnabled(false);

  int processes = 0;
  const Run ps = timed([] { return run({"ps", "-e", "-o", "pid,ppid,uid,user,rss,vsz,nlwp,time,comm"}); });
  auto table = alternate(rounds, nullptr, timed([&] {
                           JorvProcessRecord* records = nullptr;
                           processes = JorvGetProcessInfo(0, 0, false, &records);
                           std::free(records);
                           return processes > 0;
                         }),
                         nullptr, ps);
  auto bySize = alternate(rounds, nullptr, timed([&] {
                            JorvProcessRecord* records = nullptr;
                            int n = JorvGetProcessInfo(kJorvSortByResident, 0, true, &records);
                            std::free(records);
                            return n > 0;
                          }),
                          nullptr, ps);
  std::printf("process table: %d processes; medians of %d alternating rounds\n", processes, rounds);
  report("table, unsorted", table, "ps -e -o ...");
  report("table, by resident size", bySize, "ps -e -o ...");

  // A root with the engine folder, the test anchors and a launchctl that does nothing.
  char tmpl[] = "/tmp/install-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::permissions(root, fs::perms(0755));
  for (const char* kind : {"vendor", "trusted"}) {
    fs::create_directories(root + "/etc/aegiron/anchors/" + kind);
    fs::copy_file(std::string(AEGIRON_TEST_PKI) + "/vendor-root.pem",
                  root + "/etc/aegiron/anchors/" + kind + "/root.pem");
  }
  {
    const std::string launchctl = platform::root::under(root, "/bin/launchctl");
    fs::create_directories(fs::path(launchctl).parent_path());
    std::ofstream(launchctl) << "#!/bin/sh\nexit 0\n";
    fs::permissions(launchctl, fs::perms(0755));
  }
  platform::root::setRoot(root);
  const std::string sorv = root + kAGSorvDirPath;
  fs::create_directories(sorv);
  fs::permissions(root + kAGSupportDirPath, fs::perms(0755));
  fs::permissions(sorv, fs::perms(0755));
  const std::string master = root + "/master", downloads = root + "/Downloads";
  fs::create_directories(downloads);
  {
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block((size_t(1) << 20) / 8);
    std::ofstream out(master, std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  if (!platform::codesign::signProgram(master, kAGSorvIdentifier, maker())) return 1;
  // The bench stands for the updater, the one caller the service takes updates from.
  // Engine updates spawn nothing and leave real-time protection alone.
  AGXpcService xpc;
  AGUpdateEnvironment environment;
  environment.xpcService = &xpc;
  environment.stopRealTimeProtection = [] {};
  environment.startRealTimeProtection = [] {};
  environment.userHomeDir = [] { return std::optional<std::string>(); };
  environment.processes = std::make_shared<platform::proc::SystemProcesses>();
  AGUpdateService service{environment};
  const AGPeerIdentity updater = AGPeerIdentity::ofUser(0, 0, {}, "com.veltrano.Aegiron.update");
  auto placeUpdate = [&](const std::string& name) {
    return [&, name] {
      fs::copy_file(master, downloads + "/" + name, fs::copy_options::overwrite_existing);
      fs::copy_file(master + ".agsig", downloads + "/" + name + ".agsig", fs::copy_options::overwrite_existing);
      settle(root);
    };
  };
  auto update = alternate(
      rounds, placeUpdate("Sorv-1.0"),
      timed([&] { return service.updateSorvWithFilePath(downloads + "/Sorv-1.0", updater) == 0; }),
      placeUpdate("Sorv-2.0"), timed([&] { return updateByHand(downloads + "/Sorv-2.0", sorv, root); }));
  report("engine update, 64 MiB", update, "the same by hand", "reference parity");

  // The build's bundle: its check, then the upgrade to it.
  const std::string bundle = platform::root::under(AG_INSTALL_TEMPLATE, "/Applications/Aegiron.app");
  size_t checkedFiles = sealedParts(bundle).size();
  uintmax_t checkedBytes = 0;
  for (const auto& [path, id] : sealedParts(bundle)) checkedBytes += fs::file_size(path);
  auto check = alternate(rounds, nullptr, timed([&] { return AGVerifyAppBundle(bundle).ok(); }), nullptr,
                         timed([&] { return checkBundleByHand(bundle, root); }));
  std::printf("bundle: %zu signed parts checked, %.1f MiB\n", checkedFiles, double(checkedBytes) / (1 << 20));
  report("bundle check", check, "the same checks by hand", "reference parity");

  if (::geteuid() != 0) {
    std::printf("upgrade: not measured (the upgrade runs as root only)\n");
    fs::remove_all(root);
    return 0;
  }
  const std::string installed = root + kAGAppBundlePath;
  const std::string newBundle = platform::root::under(root, "/Users/bench/Downloads/Aegiron.app");
  copyTree(bundle, installed);
  const std::string byHandStaging = platform::root::under(root, "/Applications/.by-hand");
  std::vector<double> whole;
  auto upgrade = alternate(
      rounds, [&] { copyTree(bundle, newBundle), settle(root); },
      [&] {
        // Timed until the checked bundle is in place; the rest of the upgrade (the product's
        // processes, jobs and support files, the old bundle removed) is timed as a whole.
        double toSwap = -1;
        auto t0 = Clock::now();
        int result = appUpgradeLogic("1.0", newBundle, [&] { toSwap = since(t0); });
        whole.push_back(since(t0));
        return result == 0 ? toSwap : -1.0;
      },
      [&] {
        copyTree(bundle, newBundle);
        fs::remove_all(byHandStaging);
        settle(root);
      },
      timed([&] { return swapByHand(newBundle, installed, byHandStaging, root); }));
  report("upgrade: stage, check, swap", upgrade, "the same by hand", "reference parity");
  std::printf("%-30s %9.2f ms   (the jobs, the support files and the clean-up included)\n", "upgrade, whole",
              bench::median(whole) * 1e3);
  fs::remove_all(root);
  return 0;
}
