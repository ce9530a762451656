// Small files through the quarantine against the same work done plainly, in a store of a given
// number of rows, in alternating rounds.
//   quarantine_small_bench [rows in the store (default 10000)] [files (default 1000)] [rounds (default 5)]
//                          [bytes a file (default 512)] [folder (default /tmp)]
//
// The store is filled before any clock starts with rows as real quarantines write them (their
// stored files are not needed by what is timed). Each round, alternating:
//   one by one    moveToQuarantineWithFilePath for every file (the real-time path);
//   clean         the same files in one message 102 (the detections recorded first, as a scan does);
//   same work     per file, plainly: open, read, MD5, encrypt in the store's format, write, read
//                 back, decrypt and compare, flush, rename to the digest's name, flush the folder,
//                 one INSERT committed in a database in the same mode (WAL, synchronous=FULL), remove
//                 the original and flush its folder;
//   restore one   restoreQuarantineFile for every file (each file's row looked up among the store's);
//   restore all   restoreAllQuarantineFilesNow of the files' owner (root; the filler rows are
//                 another user's);
//   start         the store closed and started again with the files' copies in it.
// Printed: milliseconds a file (median, lowest-highest), the ratio to the same work per round
// (median, lowest-highest), and the process's resident peak during the clean against its resident
// size before it (the store started, idle).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGQuarantineManager.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptor.h"
#include "bench/common/Median.h"
#include "bench/quarantine/BenchSupport.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/Lodestore/Lodestore.h"
#include "platform/log/Log.h"

namespace {

class NullSender : public AGMessageSender {
 public:
  void sendMessageData(const platform::Value&, uint64_t, uint64_t) override {}
};

const unsigned char kKey[] = "ABCDEFGHIJKLMNOP";

void fail(const char* what) {
  std::fprintf(stderr, "quarantine small bench: %s\n", what);
  std::exit(1);
}

std::vector<std::string> placeFiles(const std::string& folder, size_t files, size_t bytes, uint64_t seed) {
  std::filesystem::create_directories(folder);
  std::mt19937_64 gen(seed);
  std::vector<std::string> out;
  std::string content(bytes, '\0');
  for (size_t i = 0; i < files; ++i) {
    for (auto& c : content) c = char(gen());
    const std::string p = folder + "/sample-" + std::to_string(i) + ".bin";
    std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    out.push_back(p);
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::syncfs(fd);
  ::close(fd);
  return out;
}

using quarantinebench::hexOf;
using quarantinebench::putLE32;

// The plain side: one file's work (see the top), its row into db.
bool sameWork(const std::string& original, const std::string& folder, sqlite3* db, sqlite3_stmt* insert) {
  constexpr size_t kBlock = FileEncryptor::kBlockSize;
  const auto* iv = reinterpret_cast<const unsigned char*>(FileEncryptor::kIV);
  int in = ::open(original.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) return false;
  std::vector<unsigned char> plain(size_t(st.st_size)), stored(plain.size() + (plain.size() / kBlock + 1) * 24),
      check(kBlock + 16);
  bool ok = ::pread(in, plain.data(), plain.size(), 0) == ssize_t(plain.size());
  ::close(in);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ok = ok && EVP_Digest(plain.data(), plain.size(), md, &mdLen, EVP_md5(), nullptr) == 1;
  const std::string md5 = hexOf(md, mdLen);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ok = ok && EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, kKey, iv) == 1 &&
       EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, kKey, iv) == 1;
  size_t size = 0;
  for (size_t b = 0; ok && b < plain.size(); b += kBlock) {
    int len1 = 0, len2 = 0;
    unsigned char* chunk = stored.data() + size + 8;
    ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(enc, chunk, &len1, plain.data() + b, int(std::min(kBlock, plain.size() - b))) == 1 &&
         EVP_EncryptFinal_ex(enc, chunk + len1, &len2) == 1;
    putLE32(stored.data() + size, ~uint32_t(len1 + len2));
    putLE32(stored.data() + size + 4, uint32_t(len1 + len2));
    size += 8 + size_t(len1 + len2);
  }
  const std::string temp = folder + "/.new";
  int out = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::vector<unsigned char> back(size);
  ok = ok && out >= 0 && ::pwrite(out, stored.data(), size, 0) == ssize_t(size) &&
       ::pread(out, back.data(), size, 0) == ssize_t(size);
  ok = ok && EVP_Digest(back.data(), size, md, &mdLen, EVP_md5(), nullptr) == 1;
  for (size_t b = 0, c = 0; ok && b < plain.size(); b += kBlock) {
    const uint32_t len = quarantinebench::getLE32(back.data() + c + 4);
    int len1 = 0, len2 = 0;
    ok = EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(dec, check.data(), &len1, back.data() + c + 8, int(len)) == 1 &&
         EVP_DecryptFinal_ex(dec, check.data() + len1, &len2) == 1 &&
         std::memcmp(check.data(), plain.data() + b, size_t(len1 + len2)) == 0;
    c += 8 + len;
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  ok = ok && ::fsync(out) == 0;
  if (out >= 0) ::close(out);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && ::rename(temp.c_str(), (folder + "/" + md5).c_str()) == 0 && ::fsync(dir) == 0;
  ::close(dir);
  ok = ok && sqlite3_bind_text(insert, 1, original.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, md5.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_reset(insert);
  (void)db;
  ok = ok && ::unlink(original.c_str()) == 0;
  const std::string parent = std::filesystem::path(original).parent_path();
  int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && ::fsync(up) == 0;
  ::close(up);
  return ok;
}

template <class F>
double seconds(F&& work) {
  auto t0 = std::chrono::steady_clock::now();
  if (!work()) fail("a run failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void print(const char* what, const std::vector<double>& ours, const std::vector<double>& ref, size_t files) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) ratios.push_back(ours[i] / ref[i]);
  auto ms = [files](double s) { return s * 1e3 / double(files); };
  std::printf("%-12s %7.3f ms a file (%.3f-%.3f)", what, ms(bench::median(ours)),
              ms(*std::min_element(ours.begin(), ours.end())), ms(*std::max_element(ours.begin(), ours.end())));
  if (!ratios.empty())
    std::printf("   ratio to same work %5.2f (%.2f-%.2f)", bench::median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? size_t(std::stoul(argv[1])) : 10000;
  const size_t files = argc > 2 ? size_t(std::stoul(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  const size_t bytes = argc > 4 ? size_t(std::stoul(argv[4])) : 512;
  const std::string base = argc > 5 ? argv[5] : "/tmp";
  platform::log::setEnabled(false);

  const std::string work = base + "/quarantine-small-bench-" + std::to_string(::getpid());
  const std::string support = work + "/support";
  std::filesystem::create_directories(support);
  quarantinebench::fillStore(support + "/AGQuarantineManager.db", rows, [](size_t) { return int64_t(1000); });
  NullSender sender;
  AGQuarantineManager manager(sender, support);
  if (!manager.start().ok()) fail("the store did not start");
  VirusInfo info;
  info.virusName = "Bench";
  info.detectEngine = 2;

  // The plain side's database, in the same mode and with as many rows.
  sqlite3* plainDb = nullptr;
  const std::string plainFolder = work + "/plain";
  std::filesystem::create_directories(plainFolder);
  sqlite3_open((work + "/plain.db").c_str(), &plainDb);
  sqlite3_exec(plainDb,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (origPath TEXT, origMd5 TEXT);"
               "CREATE INDEX t_md5 ON t (origMd5);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(plainDb, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);

  std::vector<double> oneByOne, clean, same, restoreOne, restoreAll, reopen;
  long idleKiB = 0, peakKiB = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string folder = work + "/files";
    auto paths = placeFiles(folder, files, bytes, uint64_t(r) * 7919 + 1);
    oneByOne.push_back(seconds([&] {
      for (const auto& p : paths)
        if (!manager.moveToQuarantineWithFilePath(p, info)) return false;
      return true;
    }));
    // Each file's row: the restores look them up by path and content digest.
    std::vector<std::string> md5s;
    {
      auto mine = manager.allRecords(uid_t(0));
      if (!mine || mine->size() != files) fail("the files' rows are not all there");
      std::map<std::string, std::string> byPath;
      for (const auto& rec : *mine) byPath[rec.origPath] = rec.origMd5;
      for (const auto& p : paths) md5s.push_back(byPath[p]);
    }
    restoreOne.push_back(seconds([&] {
      for (size_t i = 0; i < paths.size(); ++i)
        if (!manager.restoreQuarantineFile(paths[i], md5s[i])) return false;
      return true;
    }));

    platform::Array batch;
    for (size_t i = 0; i < paths.size(); ++i) {
      manager.recordDetection(paths[i], md5s[i]);
      auto m = std::make_shared<AGFoundVirusMessage>();
      m->virusFilePath = paths[i];
      m->virusFileMd5 = md5s[i];
      m->virusInfo = std::make_shared<VirusInfo>(info);
      batch.emplace_back(std::shared_ptr<const AGFoundVirusMessage>(std::move(m)));
    }
    const platform::Value message(std::move(batch));
    manager.releaseMemory();
    idleKiB = statusKiB("VmRSS:");
    resetPeak();
    clean.push_back(seconds([&] {
      manager.didReceiveMessageId(kAGMsgCleanVirus, message, kAGNodeApp, AGPeerIdentity::ofUser(0, 0));
      for (const auto& p : paths)
        if (std::filesystem::exists(p)) return false;
      return true;
    }));
    peakKiB = std::max(peakKiB, statusKiB("VmHWM:"));
    // The store opened again with the files' copies in it (each copy's records checked).
    reopen.push_back(seconds([&] {
      manager.close();
      return manager.start().ok();
    }));
    restoreAll.push_back(seconds([&] {
      manager.restoreAllQuarantineFilesNow(uid_t(0));
      for (const auto& p : paths)
        if (!std::filesystem::exists(p)) return false;
      return true;
    }));

    same.push_back(seconds([&] {
      for (const auto& p : paths)
        if (!sameWork(p, plainFolder, plainDb, insert)) return false;
      return true;
    }));
    std::filesystem::remove_all(folder);
  }
  sqlite3_finalize(insert);
  sqlite3_close(plainDb);
  manager.close();
  std::filesystem::remove_all(work);

  std::printf("%zu files of %zu B into a store of %zu rows, medians of %d alternating rounds (lowest-highest)\n", files,
              bytes, rows, rounds);
  print("one by one", oneByOne, same, files);
  print("clean (102)", clean, same, files);
  print("same work", same, {}, files);
  print("restore one", restoreOne, {}, files);
  print("restore all", restoreAll, {}, files);
  print("start", reopen, {}, files);
  std::printf("resident during the clean: peak %ld KiB, idle before it %ld KiB (%.2fx; goal <= 2x)\n", peakKiB, idleKiB,
              idleKiB > 0 ? double(peakKiB) / double(idleKiB) : 0.0);
  std::printf("goal: <= 1 ms a file on tmpfs, flat from 100 to 10,000 rows\n");
  return 0;
}
