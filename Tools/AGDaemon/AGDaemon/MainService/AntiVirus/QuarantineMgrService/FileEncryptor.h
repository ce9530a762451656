// The quarantine's stored-file format.
//
// Method 2 (chunked AES), the form every quarantined file is stored in: no header, magic or
// trailer; one chunk per 8192-byte block of the source (the last block shorter), written back to
// back. Each chunk is
//     [~n : u32 little-endian][n : u32 little-endian][n bytes: AES-128-CBC, PKCS#7, of the block]
// with the CBC chain started afresh at every chunk, the same key and the fixed initialisation
// vector kIV. n is 16 * (block length / 16 + 1), from 16 to 8208. An empty source gives an empty
// stored file. The key is 16 upper-case ASCII letters drawn from the system's secure random source,
// a new one for every file; the caller keeps it (it is not in the stored file).
// Method 0 is a plain byte-for-byte copy.
//
// A reader accepts a chunk header only when the first word is the complement of the second and n is
// a multiple of 16 from 16 to 8208 (a damaged length word is never trusted for an allocation).
// A failed decryption leaves the destination with the chunks written so far; removing it is the
// caller's business.
//
// Only the two exception guards (encrpytFile, decryptFile) log; nothing ever logs a key.
//
// Thread-safety: no state; every function may run on any thread, in parallel on different files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/FileEncryptResult.h"
#include "platform/value/Value.h"

class FileDigest;

class FileEncryptor {
 public:
  static constexpr int64_t kMethodPlainCopy = 0;
  static constexpr int64_t kMethodChunkedAES = 2;
  static constexpr size_t kBlockSize = 8192;
  static constexpr uint32_t kMaxChunkLength = 8208;
  static constexpr size_t kKeyLength = 16;
  static constexpr const char* kIV = "5318264791532864";

  // Encrypts source into destination with method 2 under a new key. None on failure.
  static std::optional<FileEncryptResult> encrpytFile(const std::string& source, const std::string& destination);
  static std::optional<FileEncryptResult> innerEncrpytFile(const std::string& source, const std::string& destination);
  // Decrypts a stored file of the given method. False on failure (any method other than 0 and 2).
  static bool decryptFile(const std::string& stored, const std::string& destination, int64_t encryptMethod,
                          const std::string& encryptParam);
  static bool innerDecryptFile(const std::string& stored, const std::string& destination, int64_t encryptMethod,
                               const std::string& encryptParam);
  // Method 0: copies source over destination (an existing destination is removed first).
  static std::optional<FileEncryptResult> copyFile(const std::string& source, const std::string& destination);
  static std::optional<FileEncryptResult> AESEncryptFile(const std::string& source, const std::string& destination);
  static bool AESDecryptFile(const std::string& stored, const std::string& destination, const std::string& key);

  // The chunk loops over descriptors. The input is read from its current offset to its end. When
  // plainDigest is given, every plaintext byte is also fed to it. AESDecryptReadStream with
  // output -1 writes nothing (a check that the stored file decrypts, and to what digest).
  // storedDigest, when given, receives every byte written (the stored file's digest without
  // reading it back).
  static bool AESEncryptReadStream(int input, int output, const std::string& key, FileDigest* plainDigest = nullptr,
                                   FileDigest* storedDigest = nullptr);
  static bool AESDecryptReadStream(int input, int output, const std::string& key, FileDigest* plainDigest = nullptr);
  // What a verified encryption or a verified stored copy gives.
  struct Verified {
    std::string plainMd5;   // MD5 of the original's bytes
    std::string storedMd5;  // MD5 of the stored file's bytes, as read back from it
  };
  // Encrypts everything source holds (from offset 0, read with pread) into output (written from
  // its current offset, which must be 0) and checks the result: the stored file is read back from
  // output, decrypted and compared byte for byte with the original, and both digests are taken.
  // Large files go through a pipeline (reading and encrypting on the calling thread, the two
  // digests and the read-back check each on a thread of their own, overlapping block by block),
  // so the whole costs about what the encryption alone costs. The written data is handed to the
  // disk as it is produced (the caller still flushes it). None when anything fails or differs.
  static std::optional<Verified> AESEncryptVerified(int source, int output, const std::string& key);
  // Checks an existing stored file against an original without writing anything: stored (from
  // offset 0) decrypts to exactly original's bytes, with both digests. The three passes run side
  // by side. None when the stored file is damaged, differs, or a read fails.
  static std::optional<Verified> AESVerifyStored(int stored, int original, const std::string& key);

  // Operation 0 encrypts, 1 decrypts one block with the key and kIV. None when there are no bytes,
  // the key is not 16 characters, or the cipher fails (a wrong key shows as a padding error).
  static std::optional<platform::Data> AES128operation(int operation, const uint8_t* data, size_t dataSize,
                                                       const std::string& key);
  // 16 letters 'A' + (r mod 26), r from getrandom(2).
  static std::string getRandomAESKey();
  // False when destination is empty or an existing folder; otherwise makes sure its parent exists.
  static bool prepareForDestFile(const std::string& destination);
};
