// Detached code signatures.
//
// A program at P is signed by a CMS SignedData file beside it, P + kSignatureSuffix. The signed
// content is a small code directory:
//
//     aegiron-code-directory 1
//     identifier <signing identifier>
//     sha256 <64 hex digits of the program's bytes>
//
// signed with the developer's key, carrying the leaf certificate and its intermediates. A program
// is valid when the CMS signature verifies, the signer's certificate is one for signing code (the
// code-signing extended key usage and the digitalSignature key usage, and not a certification
// authority), the code directory parses and the digest of the bytes actually checked equals the
// recorded one. Which anchor the chain ends at is judged against a TrustStore: the platform
// vendor's anchors (also trusted) and the other trusted anchors, as PEM files in two folders under
// the root directory.
//
// Cost: the digest reads the whole program. A DigestCache remembers one digest per file (device,
// inode), valid for the size, modification and change times it was read with (a change time
// cannot be set back, so a file rewritten and given its old modification time again is read anew);
// a check refuses programs larger than CheckOptions::maxProgramSize without reading them and stops
// at its deadline. Beside a program's digest the cache keeps the verdict of its last check that
// ended at an anchor: it is given again, without decoding the signature or reading the anchors,
// while the program, its signature file and the anchor folders keep the stamps it was reached
// with and the time lies within the validity of every certificate of the chain. A verdict reached
// when one of those files had changed within the last seconds is not kept: a second change within
// the same tick of the file system's clock would leave its stamp as it was.
//
// Stamps tell of a change only where the writer cannot help moving them: a write through a shared
// mapping of a file on tmpfs, for one, moves neither its modification nor its change time, and
// elsewhere a mapping written again before write-back may not either. So digests and verdicts are
// kept only for a program that no one but root can change (onlyRootMayWrite, the signature file
// likewise); any other program is read and judged afresh at each check.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codesign/SigningInfo.h"
#include "platform/value/Value.h"

namespace platform::codesign {

inline constexpr const char* kSignatureSuffix = ".agsig";
inline constexpr uint64_t kDefaultMaxProgramSize = uint64_t(512) << 20;

class TrustStore {
 public:
  // "<R>/etc/aegiron/anchors/vendor" and "<R>/etc/aegiron/anchors/trusted".
  static TrustStore system();
  TrustStore(std::string vendorDir, std::string trustedDir)
      : vendorDir_(std::move(vendorDir)), trustedDir_(std::move(trustedDir)) {}
  const std::string& vendorDir() const { return vendorDir_; }
  const std::string& trustedDir() const { return trustedDir_; }

 private:
  std::string vendorDir_, trustedDir_;
};

struct SigningIdentity {
  std::string certificatePem;  // path of the leaf certificate
  std::string keyPem;          // path of its private key
  std::string chainPem;        // path of its intermediates (may be empty)
};

// Digests of programs by file: one entry per file (device and inode), valid while the file's
// stamp (size, modification and change times) is the one it was read with. A file whose stamp
// changed (written, or merely touched) is read again and replaces its own entry; it never pushes
// out the entries of other files, so touching one file over and over costs the toucher, not the
// programs of anybody else. Bounded (the least recently used file goes first). Thread-safe.
class DigestCache {
 public:
  struct Key {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const Key&) const = default;
    static Key of(const struct stat& st);
  };

  // A check's verdict on the program whose digest has the stamp it is kept with.
  struct Verdict {
    Key signature;        // the signature file's stamp
    std::string anchors;  // the anchor folders' stamp
    int64_t validFrom = 0, validUntil = 0;  // seconds since the epoch: [latest start, earliest end)
    SigningInfo info;
  };

  explicit DigestCache(size_t capacity = 256) : capacity_(capacity) {}
  std::optional<std::string> find(const Key& key);
  // Another stamp or digest for a file drops the verdict kept with its old one.
  void insert(const Key& key, std::string digest);
  std::optional<SigningInfo> findVerdict(const Key& program, const Key& signature, const std::string& anchors,
                                         int64_t now);
  // Kept only beside the digest of that very stamp.
  void insertVerdict(const Key& program, Verdict verdict);
  size_t size() const;
  size_t verdicts() const;

 private:
  struct File {
    uint64_t device = 0, inode = 0;
    bool operator==(const File&) const = default;
  };
  struct Hash {
    size_t operator()(const File& f) const { return std::hash<uint64_t>()(f.device * 1000003 ^ f.inode); }
  };
  using Order = std::list<File>;
  struct Entry {
    Key stamp;
    std::string digest;
    Order::iterator place;
    std::optional<Verdict> verdict;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<File, Entry, Hash> entries_;
};

// The anchors of a trust store read once, for many checks in a row (the files of one bundle): a
// check given them does not read the anchor folders again. Immutable; safe to share.
class LoadedAnchors {
 public:
  static std::shared_ptr<const LoadedAnchors> load(const TrustStore& trust);
  struct Certificates;
  const Certificates& certificates() const { return *certificates_; }

 private:
  std::shared_ptr<const Certificates> certificates_;
};

struct CheckOptions {
  uint64_t maxProgramSize = kDefaultMaxProgramSize;
  // The trust store's anchors as read before (none: read for this check). A check given them keeps
  // no verdict in the cache (the anchors' stamps are those of their own read).
  const LoadedAnchors* anchors = nullptr;
  // When reading the program must have finished (errSecCSTimedOut after it).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  DigestCache* cache = nullptr;
  // The time the check is made at, in seconds since the epoch (0: now): the certificates are
  // judged, and the files' ages for keeping a verdict measured, against it.
  int64_t at = 0;
  // The path the program was reached at (a running process's executable path), for the cache to
  // tell whether only root may change it (onlyRootMayWrite). Empty: checkProgram takes its
  // signature file's path without kSignatureSuffix; programDigest then keeps nothing.
  std::string programPath;
};

// Whether no one but root can change the file open as fd, reached at path: it is a regular file of
// root's that neither its group nor others may write, path names that very file (no symbolic link
// on the way), every folder on the way belongs to root and no one else may write it (a sticky
// folder others may write, such as /tmp, counts where the entry below it is root's: no one else may
// rename or remove it), and it lies on a file system that keeps the owners and modes it shows
// (ext2/3/4, XFS, Btrfs, F2FS, tmpfs, overlayfs, SquashFS; not FUSE, NFS or others whose files
// another party serves).
bool onlyRootMayWrite(int fd, const std::string& path);

// Signs the program at programPath with identifier, writing programPath + kSignatureSuffix
// atomically.
Status signProgram(const std::string& programPath, const std::string& identifier, const SigningIdentity& identity);

// Checks the signature of the program whose bytes are read from programFd (an open descriptor of
// the file actually run, read from offset 0) against the signature file signaturePath. Errors carry
// the status codes of SigningInfo.h: errSecCSUnsigned (no signature file), errSecCSBadObjectFormat,
// errSecCSSignatureFailed (also for a signer's certificate that may not sign code), errSecCSTooBig,
// errSecCSTimedOut.
Result<SigningInfo> checkProgram(int programFd, const std::string& signaturePath, const TrustStore& trust,
                                 const CheckOptions& options = {});

// The program's digest as checkProgram computes it (through the cache when one is given).
Result<std::string> programDigest(int programFd, const CheckOptions& options = {});

// The same for a program named by path (signature beside it).
Result<SigningInfo> checkProgramAtPath(const std::string& programPath, const TrustStore& trust,
                                       const CheckOptions& options = {});

}  // namespace platform::codesign
