/*
 * Signs programs and checks their signatures. Signing writes a short text, the code directory,
 * that holds an identifier and the program's SHA-256, and stores it inside a CMS signature in a
 * file beside the program. Checking verifies the signature over that text, compares the digest
 * with the program, requires one signer allowed to sign code, and then builds a chain to the
 * anchor certificates. A chain that does not verify is no error: the result then describes the
 * signer's certificate alone. Digests and whole verdicts can be kept in a mutex-guarded cache, for
 * files only root can change.
 */
#include "platform/codesign/CodeSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/root/Root.h"

namespace platform::codesign {

namespace {

// 1 MiB. It bounds the buffer readSignature() sizes from the file, and keeps that size within the
// int that OpenSSL's memory BIO takes.
constexpr size_t kMaxSignatureSize = 1 << 20;
// First line of the signed text. signProgram() writes it and parseDirectory() demands it exactly,
// so a changed value makes every signature made before it malformed.
constexpr const char* kDirectoryMagic = "aegiron-code-directory 1";

// The free function is part of the type, so these pointers store no deleter. BIO_free returns an
// int, hence the lambda that wraps it to fit the void signature.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, [](BIO* b) { BIO_free(b); }>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
// Frees the certificates along with the stack, so a stack held this way must own a reference to
// each of them.
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackDeleter>;

// Appends the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure does not report it again. With an empty queue the text is just what.
Error failure(int code, const std::string& what) {
  std::string detail = what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail += " (" + std::string(buf) + ")";
  }
  ERR_clear_error();
  return Error::withDescription(kCodeSignErrorDomain, code, detail);
}

// Two lowercase digits per byte: 0xAF becomes "af", and a 32-byte SHA-256 becomes the 64
// characters parseDirectory() expects. Digests are compared as text, so the case matters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// SHA-256 of everything readable from fd, from offset 0; false when reading fails, timedOut set
// when the deadline came first.
bool digestFd(int fd, std::string& out, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
              bool* timedOut = nullptr) {
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buf(1 << 20);
  off_t off = 0;
  for (;;) {
    // Looked at before each block, so one read of up to 1 MiB may still run past the deadline. The
    // value max() means no deadline.
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline) {
      if (timedOut) *timedOut = true;
      return false;
    }
    // Reading at an explicit offset leaves the position of the caller's descriptor alone. After
    // EINTR the same offset is read again, because off moves only after a successful read.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
    off += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  out = hex(md, len);
  return true;
}

// Whether the signer's certificate is one for signing code: the code-signing extended key usage,
// the digitalSignature key usage, and not a certification authority.
const char* certificateUseProblem(X509* leaf) {
  // Nonzero covers several kinds of authority, among them self-signed version 1 certificates that
  // carry no extensions, so the test is for zero and not for one value.
  if (X509_check_ca(leaf) != 0) return "the signing certificate is a certification authority";
  uint32_t flags = X509_get_extension_flags(leaf);
  // The flag must be tested as well: for a certificate without the extension OpenSSL returns a
  // usage value with all bits set, which would pass the bit test alone. The same holds for the key
  // usage below.
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
    return "the signing certificate is not for code signing";
  if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
    return "the signing certificate may not make digital signatures";
  return nullptr;
}

// Returns what it could read, in file order. An empty path, a file that does not open and a file
// without certificates all give an empty list, so callers that need a certificate test for that.
std::vector<X509Ptr> readPemCertificates(const std::string& path) {
  std::vector<X509Ptr> certs;
  if (path.empty()) return certs;
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return certs;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  // The loop ends on an error even at a normal end of file. Left in the queue, it would turn up in
  // the text of the next unrelated failure().
  ERR_clear_error();
  return certs;
}

// The names of the anchor files in dir, in the order they are read.
std::vector<std::string> anchorNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as one without anchors.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The size test leaves out a file named just ".pem" or ".crt".
    if (n.size() > 4 && (n.ends_with(".pem") || n.ends_with(".crt"))) names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order. Sorted names make anchorStamp() give the same bytes for an
  // unchanged folder; otherwise kept verdicts would be missed.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<X509Ptr> readAnchorFolder(const std::string& dir) {
  std::vector<X509Ptr> out;
  for (auto& n : anchorNames(dir))
    for (auto& c : readPemCertificates(dir + "/" + n)) out.push_back(std::move(c));
  return out;
}

}  // namespace

// The two lists stay apart because recordChain() decides the anchor's kind by looking for it among
// the vendor certificates.
struct LoadedAnchors::Certificates {
  std::vector<X509Ptr> vendor, trusted;
};

// Reads both folders once, for use in several checks. A check given these anchors neither looks up
// nor keeps a verdict, since knownVerdict() then returns before it sets programKey.
std::shared_ptr<const LoadedAnchors> LoadedAnchors::load(const TrustStore& trust) {
  auto certificates = std::make_shared<Certificates>();
  certificates->vendor = readAnchorFolder(trust.vendorDir());
  certificates->trusted = readAnchorFolder(trust.trustedDir());
  auto loaded = std::make_shared<LoadedAnchors>();
  loaded->certificates_ = std::move(certificates);
  return loaded;
}

namespace {

// A verdict rests on files none of which changed within this many seconds before it was reached.
constexpr int64_t kSettledSeconds = 2;

// Appends six 8-byte fields, 48 bytes in the machine's own byte order, and raises newestChange to
// this file's change time if that is later.
void appendStamp(std::string& out, const struct stat& st, int64_t& newestChange) {
  const DigestCache::Key k = DigestCache::Key::of(st);
  const uint64_t fields[] = {k.device, k.inode, k.size, uint64_t(k.modified), uint64_t(k.changed), uint64_t(st.st_mode)};
  out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  newestChange = std::max(newestChange, k.changed);
}

// The anchor folders as they are before their files are read: each folder's path, identity and
// times, and those of each file readAnchorFolder reads from it, by name. newestChange gets the
// latest change time met (nanoseconds since the epoch).
std::string anchorStamp(const TrustStore& trust, int64_t& newestChange) {
  std::string out;
  for (const std::string* dir : {&trust.vendorDir(), &trust.trustedDir()}) {
    out += *dir;
    // A path cannot contain a NUL, so this marks where the name ends and the raw bytes of the
    // stamp begin.
    out += '\0';
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0) {
      // Marks a missing folder, so that creating it later changes the stamp.
      out += '-';
      continue;
    }
    appendStamp(out, st, newestChange);
    for (const auto& n : anchorNames(*dir)) {
      out += n;
      out += '\0';
      if (::stat((*dir + "/" + n).c_str(), &st) == 0) appendStamp(out, st, newestChange);
      else out += '-';
    }
  }
  return out;
}

// Seconds since the epoch of an ASN.1 time; nullopt when it cannot be read.
std::optional<int64_t> epochSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test comes first because ASN1_TIME_to_tm takes a null time to mean the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The fields are in UTC; mktime would shift them by the local time zone.
  return int64_t(::timegm(&tm));
}

CertificateInfo describe(X509* cert) {
  CertificateInfo info;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    // Attributes OpenSSL has no name for are left out.
    if (!sn) continue;
    std::string key = nid == NID_pkcs9_emailAddress ? "emailAddress" : sn;
    // The first value of a repeated field wins.
    if (info.hasSubjectField(key)) continue;
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (len >= 0) {
      info.subject.emplace_back(key, std::string(reinterpret_cast<char*>(utf8), size_t(len)));
      OPENSSL_free(utf8);
    }
  }
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1) > 0)
      info.extensionOids.insert(oid);
  }
  return info;
}

// Reads the text line by line; the last line may lack its newline. Lines with an unknown keyword
// are skipped, and a repeated keyword keeps its last value.
bool parseDirectory(const std::string& text, std::string& identifier, std::string& digest) {
  size_t pos = 0;
  auto nextLine = [&](std::string& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line) || line != kDirectoryMagic) return false;
  while (nextLine(line)) {
    // 11 is the length of "identifier " with its space, so "identifier tool" yields "tool"; 7 does
    // the same for "sha256 ".
    if (line.rfind("identifier ", 0) == 0) identifier = line.substr(11);
    else if (line.rfind("sha256 ", 0) == 0) digest = line.substr(7);
  }
  // Only the digest's length is tested. Text that is not lowercase hex simply never equals a
  // computed digest.
  return !identifier.empty() && digest.size() == 64;
}

}  // namespace

TrustStore TrustStore::system() {
  return TrustStore(root::path("/etc/aegiron/anchors/vendor"), root::path("/etc/aegiron/anchors/trusted"));
}

Status signProgram(const std::string& programPath, const std::string& identifier, const SigningIdentity& identity) {
  // A newline would end the identifier's line early, and parseDirectory() would read the rest as a
  // line of its own.
  if (identifier.empty() || identifier.find('\n') != std::string::npos)
    return failure(errSecCSBadObjectFormat, "invalid identifier");
  int fd = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errSecCSNoSuchCode, "cannot open " + programPath + ": " + std::strerror(errno));
  std::string digest;
  bool ok = digestFd(fd, digest);
  ::close(fd);
  if (!ok) return failure(errSecCSNoSuchCode, "cannot read " + programPath);

  // Only the first certificate of this file is used, as the signer's; intermediates come from
  // chainPem.
  auto leaf = readPemCertificates(identity.certificatePem);
  if (leaf.empty()) return failure(errSecCSBadObjectFormat, "no certificate in " + identity.certificatePem);
  BioPtr keyBio(BIO_new_file(identity.keyPem.c_str(), "r"));
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return failure(errSecCSBadObjectFormat, "no private key in " + identity.keyPem);
  CertStack chain(sk_X509_new_null());
  // release() hands each certificate to the stack, which frees it.
  for (auto& c : readPemCertificates(identity.chainPem)) sk_X509_push(chain.get(), c.release());

  std::string directory = std::string(kDirectoryMagic) + "\nidentifier " + identifier + "\nsha256 " + digest + "\n";
  // The BIO points into directory without copying it, so directory must outlive the signing.
  BioPtr content(BIO_new_mem_buf(directory.data(), int(directory.size())));
  // CMS_BINARY signs the bytes as they are, without converting line ends. The content is not
  // detached, so the directory travels inside the signature and openSignedDirectory() can recover
  // it.
  CmsPtr cms(CMS_sign(leaf[0].get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return failure(errSecCSSignatureFailed, "signing failed");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return failure(errSecCSSignatureFailed, "encoding failed");
  char* bytes = nullptr;
  // bytes points into memory owned by out, which must live until the write below is done.
  long len = BIO_get_mem_data(out.get(), &bytes);

  std::string sigPath = programPath + kSignatureSuffix;
  // Written in the same folder so that rename() can replace the signature in one step: a reader
  // finds the old file or the complete new one. The process id keeps two signing processes off
  // each other's file.
  std::string tmp = sigPath + ".tmp." + std::to_string(::getpid());
  int sfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (sfd < 0) return failure(errSecCSBadObjectFormat, "cannot write " + tmp + ": " + std::strerror(errno));
  // A short write counts as failure. The data is flushed before the rename, so that after a crash
  // the final name does not stand for unwritten content.
  bool written = ::write(sfd, bytes, size_t(len)) == len && ::fsync(sfd) == 0;
  ::close(sfd);
  if (!written || ::rename(tmp.c_str(), sigPath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return failure(errSecCSBadObjectFormat, "cannot write " + sigPath);
  }
  return {};
}

// True only when the open file and the path to it both pass: a regular file owned by root, not
// writable by group or others, reached through folders that others cannot change. A relative or
// empty path gives false, which turns caching off for that file.
bool onlyRootMayWrite(int fd, const std::string& path) {
  struct stat file {};
  if (path.empty() || path.front() != '/' || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0 ||
      (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0) return false;
  // A file on any other kind of filesystem is refused, so it is hashed again on every check.
  switch (static_cast<unsigned long>(where.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
      break;
    default:
      return false;
  }
  // Each folder from the top, then the file itself, by name and without following a link.
  std::string prefix = "/";
  struct stat folder {};
  if (::lstat(prefix.c_str(), &folder) != 0) return false;
  size_t pos = 1;
  for (;;) {
    size_t end = path.find('/', pos);
    std::string name = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // An empty name comes from a doubled or trailing slash.
    if (name.empty() || name == "." || name == "..") return false;
    const std::string next = (prefix == "/" ? prefix : prefix + "/") + name;
    struct stat entry {};
    if (::lstat(next.c_str(), &entry) != 0) return false;
    // folder is the parent of entry. For /usr/bin/x the turns judge / with usr, usr with bin, then
    // bin with x. A symbolic link in the middle fails here one turn later, because lstat does not
    // report it as a directory.
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0) return false;
    // A folder others may write passes only if it is sticky and the entry belongs to root. With
    // mode 1777 others cannot rename or remove root's entry; with mode 0777 they can.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !((folder.st_mode & S_ISVTX) && entry.st_uid == 0)) return false;
    // The last name must lead to the very file that is open, by device and inode.
    if (end == std::string::npos)
      return S_ISREG(entry.st_mode) && entry.st_dev == file.st_dev && entry.st_ino == file.st_ino;
    prefix = next;
    folder = entry;
    pos = end + 1;
  }
}

namespace {

// One check of a program's signature along its steps: what it was given, and what the cache needs
// to keep its verdict.
struct ProgramCheck {
  ProgramCheck(int programFd, const TrustStore& trust, const CheckOptions& options)
      : programFd(programFd), trust(trust), options(options) {}

  int programFd;
  const TrustStore& trust;
  // A copy, because checkProgram() may fill in programPath; trust is a reference and must outlive
  // the check.
  CheckOptions options;
  int64_t now = 0;
  DigestCache::Key signatureKey;
  std::optional<DigestCache::Key> programKey;  // set when a verdict of this program may be kept
  std::string anchors;                         // the anchor folders' stamp then
  // In nanoseconds, while now is in seconds; recordChain() divides before it compares them.
  int64_t newestChange = 0;
};

// The code directory a signature signs, its signature checked.
struct SignedDirectory {
  // Owns the certificate soleSigner() returns, so it must live as long as that pointer is used.
  CmsPtr cms;
  std::string identifier;
  std::string digest;
};

// The verdict reached before on the same program, signature file and anchor files. Only a program
// and a signature that no one but root can change keep their verdict (and only a check that reads
// the anchors itself).
std::optional<SigningInfo> knownVerdict(ProgramCheck& check, int signatureFd, const std::string& signaturePath) {
  // A miss here still matters: programKey and anchors set below are what later lets recordChain()
  // keep the new verdict. Any earlier return leaves programKey empty and nothing is kept.
  const CheckOptions& options = check.options;
  if (!options.cache || options.anchors || !onlyRootMayWrite(signatureFd, signaturePath) ||
      !onlyRootMayWrite(check.programFd, options.programPath))
    return std::nullopt;
  struct stat program {};
  if (::fstat(check.programFd, &program) != 0 || !S_ISREG(program.st_mode) ||
      uint64_t(program.st_size) > options.maxProgramSize)
    return std::nullopt;
  check.programKey = DigestCache::Key::of(program);
  // Taken before judgeChain() reads the anchors. If a folder changes in between, the kept stamp is
  // the older one and the next check will not match it.
  check.anchors = anchorStamp(check.trust, check.newestChange);
  return options.cache->findVerdict(*check.programKey, check.signatureKey, check.anchors, check.now);
}

// The signature file's bytes; empty when it is too large or cannot be read whole.
std::string readSignature(int signatureFd, const struct stat& st) {
  if (size_t(st.st_size) > kMaxSignatureSize) return {};
  std::string sig(size_t(st.st_size), '\0');
  // A file that shrank since fstat gives a short read and counts as unreadable.
  if (::pread(signatureFd, sig.data(), sig.size(), 0) != ssize_t(sig.size())) sig.clear();
  return sig;
}

Result<SignedDirectory> openSignedDirectory(const std::string& sig) {
  BioPtr in(BIO_new_mem_buf(sig.data(), int(sig.size())));
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) return failure(errSecCSBadObjectFormat, "malformed signature");
  BioPtr content(BIO_new(BIO_s_mem()));
  // The signature over the code directory is checked here; the chain is judged afterwards so that
  // a signature by an unknown authority still reports who signed it.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return failure(errSecCSSignatureFailed, "signature does not verify");
  char* text = nullptr;
  // text points into content, so the directory is parsed into strings before content goes away.
  long textLen = BIO_get_mem_data(content.get(), &text);
  SignedDirectory directory;
  // signProgram() puts 109 bytes around the identifier, so 4096 leaves room for an identifier of
  // 3987 bytes.
  if (textLen <= 0 || textLen > 4096 ||
      !parseDirectory(std::string(text, size_t(textLen)), directory.identifier, directory.digest))
    return failure(errSecCSBadObjectFormat, "malformed code directory");
  directory.cms = std::move(cms);
  return directory;
}

// The one signer, whose certificate may sign code.
Result<X509*> soleSigner(CMS_ContentInfo* cms) {
  // The signers are known only after CMS_verify has succeeded, so this must follow
  // openSignedDirectory().
  STACK_OF(X509)* signers = CMS_get0_signers(cms);
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return failure(errSecCSBadObjectFormat, "expected exactly one signer");
  }
  X509* leaf = sk_X509_value(signers, 0);
  // Frees the list alone. The certificate still belongs to cms.
  sk_X509_free(signers);
  if (const char* problem = certificateUseProblem(leaf)) return failure(errSecCSSignatureFailed, problem);
  return leaf;
}

// Reports the verified chain and its anchor, and keeps the verdict when the program's may be kept,
// the certificates' dates are known and the files have settled.
void recordChain(ProgramCheck& check, STACK_OF(X509) * chain, const std::vector<X509Ptr>& vendor, SigningInfo& info) {
  DigestCache::Verdict verdict;
  bool validity = true;
  // The loop narrows this to the span in which every certificate is valid: 100 to 900 and 200 to
  // 500 give 200 to 500.
  verdict.validUntil = INT64_MAX;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    info.chain.push_back(describe(cert));
    auto from = epochSeconds(X509_get0_notBefore(cert));
    auto until = epochSeconds(X509_get0_notAfter(cert));
    // An unreadable date prevents keeping the verdict, not reaching it.
    if (!from || !until) validity = false;
    else {
      verdict.validFrom = std::max(verdict.validFrom, *from);
      verdict.validUntil = std::min(verdict.validUntil, *until);
    }
  }
  // The chain runs from the signer's certificate to its anchor, so the anchor is last. One found
  // in both folders counts as a vendor anchor.
  X509* anchor = sk_X509_value(chain, sk_X509_num(chain) - 1);
  info.anchor = AnchorKind::Trusted;
  for (auto& v : vendor)
    if (X509_cmp(v.get(), anchor) == 0) info.anchor = AnchorKind::Vendor;
  check.newestChange = std::max(check.newestChange, check.signatureKey.changed);
  if (check.programKey) check.newestChange = std::max(check.newestChange, check.programKey->changed);
  // With a latest change at 1000.9 s the verdict is kept from 1002 s on (1000 + 2), not at 1001 s.
  // A file changed again so soon could still show the same times. programKey is set only when
  // there is a cache, so the pointer used below is not null.
  if (check.programKey && validity && check.newestChange / 1000000000 + kSettledSeconds <= check.now) {
    verdict.signature = check.signatureKey;
    verdict.anchors = std::move(check.anchors);
    verdict.info = info;
    check.options.cache->insertVerdict(*check.programKey, std::move(verdict));
  }
}

// Judges the signer's chain against the trust store's anchors. Unverified, only the leaf is
// reported, and no anchor.
void judgeChain(ProgramCheck& check, CMS_ContentInfo* cms, X509* leaf, SigningInfo& info) {
  const CheckOptions& options = check.options;
  // Certificates sent along with the signature only help to build the chain; what it must end in
  // comes from the store.
  CertStack included(CMS_get1_certs(cms));
  std::vector<X509Ptr> readVendor, readTrusted;
  if (!options.anchors) {
    readVendor = readAnchorFolder(check.trust.vendorDir());
    readTrusted = readAnchorFolder(check.trust.trustedDir());
  }
  // References, either to the caller's loaded anchors or to the local lists; both outlast
  // recordChain() below.
  const auto& vendor = options.anchors ? options.anchors->certificates().vendor : readVendor;
  const auto& trusted = options.anchors ? options.anchors->certificates().trusted : readTrusted;
  StorePtr store(X509_STORE_new());
  for (auto& a : vendor) X509_STORE_add_cert(store.get(), a.get());
  for (auto& a : trusted) X509_STORE_add_cert(store.get(), a.get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  bool chainOk = false;
  if (ctx && X509_STORE_CTX_init(ctx.get(), store.get(), leaf, included.get()) == 1) {
    // OpenSSL is not asked to judge the purpose, because soleSigner() has already checked the
    // signer's usage.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    // Zero means the present time.
    if (options.at) X509_STORE_CTX_set_time(ctx.get(), 0, time_t(options.at));
    chainOk = X509_verify_cert(ctx.get()) == 1;
  }
  ERR_clear_error();
  if (!chainOk) {
    // The caller still gets a successful result here, so it must look at info.anchor before it
    // relies on the signer. Nothing is cached.
    info.chain.push_back(describe(leaf));
    return;
  }
  CertStack chain(X509_STORE_CTX_get1_chain(ctx.get()));
  recordChain(check, chain.get(), vendor, info);
}

}  // namespace

Result<SigningInfo> checkProgram(int programFd, const std::string& signaturePath, const TrustStore& trust,
                                 const CheckOptions& given) {
  ProgramCheck check(programFd, trust, given);
  CheckOptions& options = check.options;
  // Recovers the program's path by cutting the suffix off the signature's. Without a path the
  // program's digest and verdict are not cached.
  if (options.programPath.empty() && signaturePath.size() > std::strlen(kSignatureSuffix) &&
      signaturePath.ends_with(kSignatureSuffix))
    options.programPath = signaturePath.substr(0, signaturePath.size() - std::strlen(kSignatureSuffix));
  check.now = options.at ? options.at : int64_t(::time(nullptr));
  int sfd = ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return failure(errSecCSUnsigned, "code object is not signed at all");
  struct stat st {};
  const bool signatureFile = ::fstat(sfd, &st) == 0 && S_ISREG(st.st_mode);
  check.signatureKey = DigestCache::Key::of(st);
  if (signatureFile)
    if (auto known = knownVerdict(check, sfd, signaturePath)) {
      ::close(sfd);
      // A known verdict ends the check before the signature is parsed or the program is hashed.
      return std::move(*known);
    }
  std::string sig = signatureFile ? readSignature(sfd, st) : std::string();
  ::close(sfd);
  if (sig.empty()) return failure(errSecCSBadObjectFormat, "unreadable signature");

  auto directory = openSignedDirectory(sig);
  if (!directory) return directory.error();
  // Hashing waits until the signature has verified, so a malformed one costs no reading of the
  // program. It must come before judgeChain(), since insertVerdict() needs the cache entry made
  // here.
  auto actual = programDigest(programFd, options);
  if (!actual) return actual.error();
  if (*actual != directory->digest)
    return failure(errSecCSSignatureFailed, "code has been modified since it was signed");
  auto leaf = soleSigner(directory->cms.get());
  if (!leaf) return leaf.error();
  SigningInfo info;
  info.identifier = directory->identifier;
  judgeChain(check, directory->cms.get(), *leaf, info);
  return info;
}

Result<SigningInfo> checkProgramAtPath(const std::string& programPath, const TrustStore& trust,
                                       const CheckOptions& options) {
  // The same descriptor serves the whole check, so replacing the file under its name does not
  // change which file is hashed.
  int fd = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errSecCSNoSuchCode, "cannot open " + programPath);
  auto r = checkProgram(fd, programPath + kSignatureSuffix, trust, options);
  ::close(fd);
  return r;
}

Result<std::string> programDigest(int programFd, const CheckOptions& options) {
  struct stat st {};
  if (::fstat(programFd, &st) != 0 || !S_ISREG(st.st_mode)) return failure(errSecCSNoSuchCode, "cannot read the code");
  if (uint64_t(st.st_size) > options.maxProgramSize)
    return failure(errSecCSTooBig, "the code is larger than " + std::to_string(options.maxProgramSize) + " bytes");
  // Taken before reading and compared again afterwards, so a digest is stored only if size and
  // times stayed the same meanwhile.
  auto key = DigestCache::Key::of(st);
  // Only a program that no one but root can change keeps its digest.
  DigestCache* cache = options.cache && onlyRootMayWrite(programFd, options.programPath) ? options.cache : nullptr;
  if (cache)
    if (auto hit = cache->find(key)) return *hit;
  std::string digest;
  bool timedOut = false;
  if (!digestFd(programFd, digest, options.deadline, &timedOut))
    return timedOut ? failure(errSecCSTimedOut, "reading the code took longer than its budget")
                    : failure(errSecCSNoSuchCode, "cannot read the code");
  // A file that changed while it was read is not remembered.
  struct stat after {};
  if (cache && ::fstat(programFd, &after) == 0 && DigestCache::Key::of(after) == key) cache->insert(key, digest);
  return digest;
}

DigestCache::Key DigestCache::Key::of(const struct stat& st) {
  Key k;
  k.device = uint64_t(st.st_dev);
  k.inode = uint64_t(st.st_ino);
  k.size = uint64_t(st.st_size);
  // Whole nanoseconds: 5 s and 7 ns become 5000000007.
  k.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Programs can set a file's modification time back but not its change time, so an edit that
  // restores the former still gives a different key.
  k.changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return k;
}

std::optional<std::string> DigestCache::find(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(File{key.device, key.inode});
  // Entries are found by device and inode, but count only if size and times match too. A stale one
  // stays until insert() replaces it or it is evicted.
  if (it == entries_.end() || !(it->second.stamp == key)) return std::nullopt;
  // Moves the file to the front as the most recently used. splice keeps the list node, so the
  // stored place stays valid.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.digest;
}

void DigestCache::insert(const Key& key, std::string digest) {
  std::lock_guard lock(mu_);
  // Needed before the eviction loop, which with a capacity of 0 would go on to take elements from
  // an empty list.
  if (capacity_ == 0) return;
  const File file{key.device, key.inode};
  auto it = entries_.find(file);
  if (it != entries_.end()) {
    // The file's own entry, whatever stamp it had: a touched file replaces only itself.
    // The verdict rested on the digest of its stamp.
    if (!(it->second.stamp == key) || it->second.digest != digest) it->second.verdict.reset();
    it->second.stamp = key;
    it->second.digest = std::move(digest);
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  // Evicts from the back, the least recently used. entries_ and order_ must always hold the same
  // files.
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(file);
  entries_.emplace(file, Entry{key, std::move(digest), order_.begin(), std::nullopt});
}

std::optional<SigningInfo> DigestCache::findVerdict(const Key& program, const Key& signature, const std::string& anchors,
                                                    int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(File{program.device, program.inode});
  if (it == entries_.end() || !(it->second.stamp == program) || !it->second.verdict) return std::nullopt;
  const Verdict& v = *it->second.verdict;
  // Signature file, anchor stamp and date must all fit. The end is exclusive: a verdict valid from
  // 200 to 500 serves 499 but not 500.
  if (!(v.signature == signature) || v.anchors != anchors || now < v.validFrom || now >= v.validUntil)
    return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.place);
  return v.info;
}

void DigestCache::insertVerdict(const Key& program, Verdict verdict) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(File{program.device, program.inode});
  // A verdict is dropped silently when its program has no entry with this stamp, for instance
  // after an eviction or with a capacity of 0.
  if (it == entries_.end() || !(it->second.stamp == program)) return;
  it->second.verdict = std::move(verdict);
}

// Walks all entries under the lock, and also counts verdicts whose dates have passed, since
// findVerdict() does not remove them.
size_t DigestCache::verdicts() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [file, entry] : entries_) n += entry.verdict ? 1 : 0;
  return n;
}

size_t DigestCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace platform::codesign
