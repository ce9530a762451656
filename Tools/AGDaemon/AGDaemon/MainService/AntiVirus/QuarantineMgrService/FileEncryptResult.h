// What encrypting (or copying) a file into the quarantine's stored form gives back.
#pragma once

#include <cstdint>
#include <string>

struct FileEncryptResult {
  bool encryptSuc = false;
  int64_t encryptMethod = 0;  // 0 plain copy, 2 chunked AES
  std::string encryptParam;   // the key for method 2, empty for method 0

  // Success and method; never the key.
  std::string description() const;
};
