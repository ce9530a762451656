// The decrypt routines on arbitrary bytes and keys: the documented results only, every write inside
// the output buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel/QelCipher.h"
#include "qel/QelDefs.h"
#include "qel/QelStr8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const int keyLen = data[0] % 24;
  if (size < static_cast<size_t>(1 + keyLen)) return 0;
  const unsigned char* key = data + 1;
  const unsigned char* msg = data + 1 + keyLen;
  const int len = static_cast<int>(size - 1 - static_cast<size_t>(keyLen));

  // Exactly-sized heap buffers so that ASan sees any write past the end.
  std::vector<unsigned char> dst(static_cast<size_t>(len) + 1);
  const int x = QelXxteaDecrypt(msg, len, key, keyLen, dst.data(), len);
  if (x > len || (x < 0 && x != KQelErrDecrypt)) std::abort();

  const int room = len / 2;
  std::vector<unsigned char> small(static_cast<size_t>(room) + 1);
  const int t = QelTeaDecrypt(msg, len, key, keyLen, small.data(), room);
  if (t > room || (t < 0 && t != KQelErrGeneral && t != KQelErrDecrypt)) std::abort();

  QelStr8 s;
  if (s.Copy(msg, len) != 0) std::abort();
  const int before = s.Length();
  const int d = s.XXTeaDecrypt(key, keyLen);
  if (d != 0 && s.Length() != before) std::abort();
  if (d == 0 && s.Length() > before) std::abort();
  return 0;
}
