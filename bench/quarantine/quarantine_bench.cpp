// Quarantine throughput against the same work done plainly, and against `openssl enc`, in one run.
//   quarantine_bench [MiB (default 256)] [rounds (default 5)]
//
// Each round, alternating, on a file of random data that is on disk before the clock starts:
//   quarantine  AGQuarantineManager::moveToQuarantineWithFilePath into a fresh store: the original's
//               digest, its encryption in the store's format, the stored copy read back, decrypted
//               and compared with the original, its digest, the flush to disk, the rename to its
//               digest's name, the row committed, the original removed;
//   again       the same content from the same path once more (its intact stored copy is checked
//               instead of written again);
//   same work   the same steps written plainly with OpenSSL calls in this process, one thread: per
//               MiB, read the original, MD5 it, encrypt it chunk by chunk in the store's format,
//               write it, read it back, MD5 it and decrypt and compare it; then flush the file,
//               rename it to its digest's name, flush the folder and remove the original (only the
//               database row is not written);
//   openssl     `openssl enc -aes-128-cbc` of the file into another (one CBC chain, no digest, no
//               check, no flush).
// The medians are printed with the ratios in wall time, and the CPU time of each (all threads of
// this process, or the child's).
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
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
#include <random>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"
#include "bench/common/Median.h"
#include "bench/quarantine/BenchSupport.h"
#include "platform/log/Log.h"

extern char** environ;

namespace {

class NullSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value&, uint64_t, uint64_t) override {}
};

const char kKey[] = "ABCDEFGHIJKLMNOP";  // = the hex key given to openssl below

double cpuSeconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Wall and CPU seconds of one run of work (CPU of this process, or of its children).
struct Cost {
  double wall = 0, cpu = 0;
};
template <class F>
Cost measure(int who, F&& work) {
  double cpu0 = cpuSeconds(who);
  auto t0 = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "quarantine bench: a run failed\n");
    std::exit(1);
  }
  Cost c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.cpu = cpuSeconds(who) - cpu0;
  return c;
}

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh copy of master at victim, on disk before any clock starts (so no side pays for
// another's writeback).
void placeVictim(const std::string& master, const std::string& victim) {
  std::filesystem::copy_file(master, victim, std::filesystem::copy_options::overwrite_existing);
  int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
  ::syncfs(fd);
  ::close(fd);
}

using quarantinebench::getLE32;
using quarantinebench::hexOf;
using quarantinebench::putLE32;

// The same work as a quarantine, plainly (see the top). Writes into folder; false on any failure
// or mismatch. storedSize and plainMd5 say what it made.
bool sameWork(const std::string& original, const std::string& folder, off_t& storedSize, std::string& plainMd5) {
  constexpr size_t kPiece = size_t(1) << 20, kBlock = FileEncryptor::kBlockSize;
  const auto* key = reinterpret_cast<const unsigned char*>(kKey);
  const auto* iv = reinterpret_cast<const unsigned char*>(FileEncryptor::kIV);
  int in = ::open(original.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const std::string temp = folder + "/.new";
  int out = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EVP_MD_CTX* plainMd = EVP_MD_CTX_new();
  EVP_MD_CTX* storedMd = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  bool ok = in >= 0 && out >= 0 && EVP_DigestInit_ex(plainMd, EVP_md5(), nullptr) == 1 &&
            EVP_DigestInit_ex(storedMd, EVP_md5(), nullptr) == 1 &&
            EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
            EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key, iv) == 1;
  std::vector<unsigned char> plain(kPiece), stored(kPiece + (kPiece / kBlock) * 24), back(stored.size());
  std::vector<unsigned char> check(kBlock + 16);
  off_t at = 0, written = 0;
  while (ok) {
    ssize_t n = ::pread(in, plain.data(), kPiece, at);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    at += n;
    EVP_DigestUpdate(plainMd, plain.data(), size_t(n));
    size_t size = 0;
    for (size_t b = 0; ok && b < size_t(n); b += kBlock) {
      int len1 = 0, len2 = 0;
      unsigned char* chunk = stored.data() + size + 8;
      ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(enc, chunk, &len1, plain.data() + b, int(std::min(kBlock, size_t(n) - b))) == 1 &&
           EVP_EncryptFinal_ex(enc, chunk + len1, &len2) == 1;
      putLE32(stored.data() + size, ~uint32_t(len1 + len2));
      putLE32(stored.data() + size + 4, uint32_t(len1 + len2));
      size += 8 + size_t(len1 + len2);
    }
    ok = ok && ::pwrite(out, stored.data(), size, written) == ssize_t(size) &&
         ::pread(out, back.data(), size, written) == ssize_t(size);
    written += off_t(size);
    EVP_DigestUpdate(storedMd, back.data(), size);
    // Each chunk of what was read back decrypts to its block of the original.
    size_t c = 0;
    for (size_t b = 0; ok && b < size_t(n); b += kBlock) {
      const uint32_t len = getLE32(back.data() + c + 4);
      int len1 = 0, len2 = 0;
      ok = getLE32(back.data() + c) == ~len && len % 16 == 0 && len <= FileEncryptor::kMaxChunkLength &&
           c + 8 + len <= size && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(dec, check.data(), &len1, back.data() + c + 8, int(len)) == 1 &&
           EVP_DecryptFinal_ex(dec, check.data() + len1, &len2) == 1 &&
           size_t(len1 + len2) == std::min(kBlock, size_t(n) - b) &&
           std::memcmp(check.data(), plain.data() + b, size_t(len1 + len2)) == 0;
      c += 8 + len;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ok = ok && EVP_DigestFinal_ex(plainMd, md, &mdLen) == 1;
  plainMd5 = hexOf(md, mdLen);
  ok = ok && EVP_DigestFinal_ex(storedMd, md, &mdLen) == 1 && ::fsync(out) == 0;
  storedSize = written;
  if (ok) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ::rename(temp.c_str(), (folder + "/" + plainMd5).c_str()) == 0 && ::fsync(dir) == 0 &&
         ::unlink(original.c_str()) == 0;
    ::close(dir);
    std::string parent = std::filesystem::path(original).parent_path();
    int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && ::fsync(up) == 0;
    ::close(up);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_MD_CTX_free(plainMd);
  EVP_MD_CTX_free(storedMd);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void print(const char* what, size_t mib, const std::vector<Cost>& costs, const std::vector<Cost>& ref,
           const char* refName) {
  std::vector<double> wall, cpu, refWall, refCpu;
  for (const auto& c : costs) wall.push_back(c.wall), cpu.push_back(c.cpu);
  for (const auto& c : ref) refWall.push_back(c.wall), refCpu.push_back(c.cpu);
  double w = bench::median(wall), rw = bench::median(refWall);
  std::printf("%-36s %8.3f s %6.0f MiB/s  cpu %6.3f s   ratio to %-10s wall %5.2f  cpu %5.2f\n", what, w,
              double(mib) / w, bench::median(cpu), refName, w / rw, bench::median(cpu) / bench::median(refCpu));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::stoul(argv[1])) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  platform::log::setEnabled(false);

  char tmpl[] = "/tmp/quarantine-bench-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const std::string master = work + "/master.bin", victim = work + "/victim.bin", ref = work + "/openssl.out";
  {
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block((size_t(1) << 20) / 8);
    std::ofstream out(master, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }

  std::vector<Cost> quarantine, again, same, openssl;
  for (int r = 0; r < rounds; ++r) {
    const std::string support = work + "/support" + std::to_string(r);
    placeVictim(master, victim);
    {
      NullSender sender;
      AGQuarantineManager manager(sender, support);
      (void)manager.start();
      VirusInfo info;
      info.virusName = "Bench";
      quarantine.push_back(measure(RUSAGE_SELF, [&] { return manager.moveToQuarantineWithFilePath(victim, info); }));
      // The same content from the same path again: its stored copy is checked, not rewritten.
      placeVictim(master, victim);
      again.push_back(measure(RUSAGE_SELF, [&] { return manager.moveToQuarantineWithFilePath(victim, info); }));
    }

    const std::string plainFolder = work + "/plain" + std::to_string(r);
    std::filesystem::create_directory(plainFolder);
    placeVictim(master, victim);
    off_t storedSize = 0;
    std::string plainMd5;
    same.push_back(measure(RUSAGE_SELF, [&] { return sameWork(victim, plainFolder, storedSize, plainMd5); }));
    // Both wrote the same format: the store's copy of this content has the reference's size.
    if (sizeOf(support + "/Quarantine/" + plainMd5) != storedSize) {
      std::fprintf(stderr, "quarantine bench: the reference's stored file differs in size from the store's\n");
      return 1;
    }
    std::filesystem::remove_all(support);
    std::filesystem::remove_all(plainFolder);

    openssl.push_back(measure(RUSAGE_CHILDREN, [&] {
      return run({"openssl", "enc", "-aes-128-cbc", "-K", "4142434445464748494a4b4c4d4e4f50", "-iv",
                  "35333138323634373931353332383634", "-in", master, "-out", ref});
    }));
    std::filesystem::remove(ref);
  }
  std::filesystem::remove_all(work);

  std::printf("%zu MiB, medians of %d alternating rounds (ratios: above 1 means ours is slower)\n", mib, rounds);
  print("quarantine", mib, quarantine, same, "same work");
  print("quarantine", mib, quarantine, openssl, "openssl");
  print("quarantine again, stored copy intact", mib, again, same, "same work");
  print("same work, plainly (one thread)", mib, same, openssl, "openssl");
  std::printf("goal: reference parity with the same work (wall time); openssl enc does less (no digest, no check, "
              "no flush)\n");
  return 0;
}
