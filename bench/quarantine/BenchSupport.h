// Pieces the quarantine benches share: the byte helpers of the stored format's plain reference,
// and a store filled with rows as real quarantines write them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuaranFileRecord.h"
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/QuarantineMgrService/QuarantineOwners.h"
#include "frameworks/Lodestore/Lodestore.h"

namespace quarantinebench {

// Turns bytes into hex, packs and reads 32-bit little-endian numbers, and fills a database with
// made-up quarantine rows, each paired with an owner row. The byte helpers keep no state and check
// no bounds, so the caller supplies n readable bytes for the hex and four for a number. Filling
// creates both tables, inserts the pairs in one transaction, then commits and checkpoints. A
// failed step ends the process, so control returns only with the full set stored.
inline std::string hexOf(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

// Lowest byte first whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
inline void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t getLE32(const unsigned char* p) {
  // Widening before the shift matters: a byte of 0x80 or more, promoted to int and shifted by 24,
  // would reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes rows into the store's database at dbPath (created with the store's tables): row i has an
// attribute dictionary as a real quarantine records it and belongs to ownerOf(i). No stored files.
inline void fillStore(const std::string& dbPath, size_t rows, const std::function<int64_t(size_t)>& ownerOf) {
  // Does not return, so db can be used after the null test below.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "quarantine bench: %s\n", what);
    std::exit(1);
  };
  auto db = lode::Database::open(dbPath);
  const auto& schema = QuaranFileRecord::objectRelationalMappingForLodestore();
  if (!db || !db->createTable("Quarantine", schema) ||
      !db->createTable(AGQuarantineOwners::kTableName, AGQuarantineOwners::schema()))
    fail("cannot create the store");
  auto table = db->table("Quarantine", schema);
  auto owners = db->table(AGQuarantineOwners::kTableName, AGQuarantineOwners::schema());
  if (!db->beginTransaction()) fail("no transaction");
  for (size_t i = 0; i < rows; ++i) {
    char md5[33];
    // 32 zero-padded hex digits plus the terminator fill the 33 bytes. The odd multiplier keeps
    // rows distinct: row 0 gives all zeros, row 1 ends in 9e3779b1.
    std::snprintf(md5, sizeof md5, "%032zx", i * 2654435761u);
    QuaranFileRecord r;
    r.origPath = "/home/user" + std::to_string(i % 7) + "/Downloads/sample-" + std::to_string(i) + ".bin";
    r.origMd5 = md5;
    r.quaranName = md5;
    r.quaranMd5 = md5;
    r.encryptMethod = 2;
    r.encryptParam = "ABCDEFGHIJKLMNOP";
    r.detectEngine = 2;
    r.virusType = int64_t(i % 5);
    r.virusName = "Trojan.Generic." + std::to_string(i);
    platform::Dictionary attrs;
    attrs.set("NSFileOwnerAccountID", platform::Value(int64_t(1000)));
    attrs.set("NSFileGroupOwnerAccountID", platform::Value(int64_t(1000)));
    attrs.set("NSFilePosixPermissions", platform::Value(int64_t(0644)));
    attrs.set("NSFileSize", platform::Value(int64_t(4096 + i)));
    attrs.set("NSFileModificationDate", platform::Value(platform::Date::fromUnix(1.7e9 + double(i))));
    attrs.set("NSFileCreationDate", platform::Value(platform::Date::fromUnix(1.7e9 + double(i))));
    r.origAttrs = attrs;
    // Times rise 3.5 s per row (row 2 is 7 s after row 0), so sorting by addTime has no ties.
    r.addTime = platform::Date::fromUnix(1.7e9 + double(i) * 3.5);
    // Path and digest must equal the row's own, since the list bench's sqlite3 query joins owners
    // on both.
    platform::Dictionary owner;
    owner.set("origPath", platform::Value(r.origPath));
    owner.set("origMd5", platform::Value(r.origMd5));
    owner.set("ownerUid", platform::Value(ownerOf(i)));
    if (!table->insert(r.toRow()) || !owners->insert(owner)) fail("insert failed");
  }
  if (!db->commitTransaction() || !db->checkpoint()) fail("commit failed");
}

}  // namespace quarantinebench
