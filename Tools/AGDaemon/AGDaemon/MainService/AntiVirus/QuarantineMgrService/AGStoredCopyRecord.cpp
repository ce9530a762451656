/*
 * Turns one quarantine row and its copy's key into a small file beside the stored copy, and back
 * again. of() builds a one-row record, write() encodes it and renames it into place, and read()
 * loads a file and hands its bytes to decode(). fileName() derives the name from the copy and the
 * row's path, and write(), read() and remove() all go through it, so a row is found again without
 * an index. Failures come back as false or an empty optional.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/AGStoredCopyRecord.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileDigest.h"
#include "platform/fs/Fd.h"
#include "platform/fs/FileSystem.h"
#include "platform/plist/Plist.h"

using platform::Value;

namespace {

constexpr int64_t kFormat = 1;
constexpr size_t kTagLength = 16;
constexpr const char* kTemporaryTag = ".record.new-";
// read() sizes its buffer from the file, so this bound of 64 MiB (67108864 bytes) limits what a
// damaged or foreign file can make it allocate.
constexpr size_t kMaxRecordBytes = size_t(64) << 20;

bool lessByKey(const AGStoredCopyRecord::Row& a, const AGStoredCopyRecord::Row& b) {
  return std::tie(a.record.origPath, a.record.origMd5) < std::tie(b.record.origPath, b.record.origMd5);
}

// The name only has to be unique, since write() creates the file with O_EXCL. If getrandom fails,
// the process id fills the upper 32 bits and a counter the lower ones, which keeps names apart
// within a process and between running ones.
std::string randomHex() {
  uint8_t r[8] = {};
  if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t c = counter++ ^ uint64_t(::getpid()) << 32;
    std::memcpy(r, &c, sizeof r);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : r) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

}  // namespace

AGStoredCopyRecord AGStoredCopyRecord::of(const std::string& quaranName, Row row) {
  AGStoredCopyRecord out;
  out.quaranName = quaranName;
  out.quaranMd5 = row.record.quaranMd5;
  out.encryptMethod = row.record.encryptMethod;
  out.encryptParam = row.record.encryptParam;
  // Comes last because it moves row away; the fields above are copied from it first.
  out.rows.push_back(std::move(row));
  return out;
}

std::string AGStoredCopyRecord::fileName(const std::string& quaranName, const std::string& origPath) {
  FileDigest digest;
  digest.update(origPath.data(), origPath.size());
  return quaranName + "-" + digest.hexFinal().substr(0, kTagLength) + kSuffix;
}

std::optional<std::string> AGStoredCopyRecord::copyOfFileName(const std::string& name) {
  const std::string suffix = kSuffix;
  // 32 + 1 + 16 + 7 = 56 characters. The length is compared first below, so the index and the
  // suffix offset stay inside the name.
  const size_t copyLength = 32, length = copyLength + 1 + kTagLength + suffix.size();
  if (name.size() != length || name[copyLength] != '-' || name.compare(length - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string hex = name.substr(0, copyLength) + name.substr(copyLength + 1, kTagLength);
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return name.substr(0, copyLength);
}

platform::Data AGStoredCopyRecord::encode() const {
  platform::Dictionary top;
  top.set("format", kFormat);
  top.set("quaranName", quaranName);
  top.set("quaranMd5", quaranMd5);
  top.set("encryptMethod", encryptMethod);
  top.set("encryptParam", encryptParam);
  platform::Array list;
  for (const auto& r : rows) {
    platform::Dictionary entry;
    // A property list has no null value, so a null column is left out of the entry.
    for (const auto& [k, v] : r.record.toRow())
      if (!v.isNull()) entry.set(k, v);
    entry.set("ownerUid", int64_t(r.owner));
    list.emplace_back(std::move(entry));
  }
  top.set("rows", std::move(list));
  auto encoded = platform::plist::encodeBinary(Value(std::move(top)));
  // Empty data stands for a failed encoding; write() relies on that.
  return encoded.ok() ? std::move(encoded.value()) : platform::Data{};
}

std::optional<AGStoredCopyRecord> AGStoredCopyRecord::decode(const platform::Data& bytes) {
  auto decoded = platform::plist::decode(bytes);
  if (!decoded.ok()) return std::nullopt;
  const platform::Dictionary* top = decoded.value().asDictionary();
  if (!top || (*top)["format"].int64Value() != kFormat) return std::nullopt;
  const std::string* name = (*top)["quaranName"].asString();
  const std::string* md5 = (*top)["quaranMd5"].asString();
  const std::string* key = (*top)["encryptParam"].asString();
  const platform::Array* list = (*top)["rows"].asArray();
  if (!name || !md5 || !key || !list || !(*top)["encryptMethod"].isNumber()) return std::nullopt;
  AGStoredCopyRecord out;
  out.quaranName = *name;
  out.quaranMd5 = *md5;
  out.encryptMethod = (*top)["encryptMethod"].int64Value();
  out.encryptParam = *key;
  for (const auto& e : *list) {
    const platform::Dictionary* entry = e.asDictionary();
    if (!entry) return std::nullopt;
    auto record = QuaranFileRecord::fromRow(*entry);
    // A missing owner refuses the whole record; otherwise the row would fall to uid 0, which is
    // root.
    if (!record || !(*entry)["ownerUid"].isNumber()) return std::nullopt;
    // The copy's own fields are the record's, whatever a row says.
    record->quaranName = out.quaranName;
    record->quaranMd5 = out.quaranMd5;
    record->encryptMethod = out.encryptMethod;
    record->encryptParam = out.encryptParam;
    out.rows.push_back({std::move(*record), uid_t((*entry)["ownerUid"].uint64Value())});
  }
  std::sort(out.rows.begin(), out.rows.end(), lessByKey);
  return out;
}

bool AGStoredCopyRecord::write(int storeFolder, bool flush) const {
  // Zero rows, several rows and a failed encoding all end in EINVAL, which also makes rows.front()
  // below valid.
  const platform::Data bytes = rows.size() == 1 ? encode() : platform::Data{};
  if (bytes.empty()) {
    errno = EINVAL;
    return false;
  }
  const std::string name = fileName(quaranName, rows.front().record.origPath);
  const std::string temporary = "." + name + kTemporaryTag + randomHex();
  platform::fs::UniqueFd out(
      ::openat(storeFolder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  // Keeps the errno of the step that failed, as unlinkat may overwrite it.
  auto abandon = [&] {
    const int err = errno;
    ::unlinkat(storeFolder, temporary.c_str(), 0);
    errno = err;
    return false;
  };
  // writeAll returns the error code, which has to be put in errno before abandon() saves it.
  if (int err = platform::fs::writeAll(out.get(), bytes.data(), bytes.size()); err != 0) {
    errno = err;
    return abandon();
  }
  if (flush && ::fdatasync(out.get()) != 0) return abandon();
  // Both names are in one folder, so the rename replaces an earlier record of the row in one step
  // and a reader finds either the old or the new one whole.
  if (::renameat(storeFolder, temporary.c_str(), storeFolder, name.c_str()) != 0) return abandon();
  return true;
}

std::optional<AGStoredCopyRecord> AGStoredCopyRecord::read(int storeFolder, const std::string& fileName) {
  platform::fs::UniqueFd in(::openat(storeFolder, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxRecordBytes)
    return std::nullopt;
  platform::Data bytes(size_t(st.st_size));
  size_t got = 0;
  // A read may return less than asked, so it continues until the size from fstat is reached; an
  // end of file before that means the file shrank, and gives none.
  while (got < bytes.size()) {
    ssize_t n = ::read(in.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  auto record = decode(bytes);
  // Recomputing the name from the content refuses a record that was renamed or copied to another
  // row's name. The row count is tested first because front() needs a row.
  if (!record || record->rows.size() != 1 ||
      AGStoredCopyRecord::fileName(record->quaranName, record->rows.front().record.origPath) != fileName)
    return std::nullopt;
  return record;
}

bool AGStoredCopyRecord::remove(int storeFolder, const std::string& quaranName, const std::string& origPath) {
  // errno is looked at only after unlinkat failed, so a leftover ENOENT cannot count.
  return ::unlinkat(storeFolder, fileName(quaranName, origPath).c_str(), 0) == 0 || errno == ENOENT;
}

bool AGStoredCopyRecord::isTemporaryName(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTemporaryTag) != std::string::npos;
}
