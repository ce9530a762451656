#include "qel/QelDesC8.h"

#include <cstdlib>
#include <cstring>

#include "qel/QelCString.h"

const unsigned char KQelNullString8[1] = {0};

namespace {

inline unsigned char UpperAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
inline unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Room for n bytes plus a terminator, brought up to a multiple of 4.
inline size_t ZRoom(int n) { return (static_cast<size_t>(n) + 4) & ~static_cast<size_t>(3); }

inline int Clamp0(int v) { return v < 0 ? 0 : v; }

}  // namespace

unsigned char* QelDesC8::DataPtr() const {
  auto* self = reinterpret_cast<unsigned char*>(const_cast<QelDesC8*>(this));
  switch (Kind()) {
    case EQelBufC:
      return self + sizeof(uint32_t);
    case EQelBuf:
      return self + sizeof(uint32_t) + sizeof(int32_t);
    case EQelPtrC:
    case EQelPtr:
    case EQelBufCPtr:
    case EQelBufPtr:
      return iPtr;
    default:
      return nullptr;
  }
}

const unsigned char* QelDesC8::Ptr() const { return DataPtr(); }

const unsigned char* QelDesC8::PtrZ() {
  const unsigned char* p = ForcePtrZ();
  return p ? p : KQelNullString8;
}

const unsigned char* QelDesC8::ForcePtrZ() {
  const int n = Length();
  switch (Kind()) {
    case EQelBufC:
      return DataPtr();
    case EQelBuf: {
      unsigned char* p = DataPtr();
      p[n] = 0;
      return p;
    }
    case EQelPtr:
    case EQelBufPtr: {
      if (iPtr && n < iCapacity) {
        iPtr[n] = 0;
        return iPtr;
      }
      const size_t room = ZRoom(n);
      auto* buf = new unsigned char[room];
      if (iPtr && n > 0) std::memcpy(buf, iPtr, static_cast<size_t>(n));
      if (Kind() == EQelBufPtr) delete[] iPtr;
      buf[n] = 0;
      iPtr = buf;
      iCapacity = static_cast<int32_t>(room);
      SetHeader(EQelBufPtr, n);
      return buf;
    }
    case EQelPtrC:
    case EQelBufCPtr: {
      // The byte after the content is read only when it is known to be readable (a view of a
      // zero-terminated string, of a descriptor with room after its content, or our own copy).
      if (iPtr && iCapacity == KQelTailReadable && iPtr[n] == 0) return iPtr;
      if (!iPtr && n == 0) {
        // An empty view of nothing: the shared empty string serves without a copy.
        iPtr = const_cast<unsigned char*>(KQelNullString8);
        iCapacity = KQelTailReadable;
        return iPtr;
      }
      const size_t room = ZRoom(n);
      auto* buf = new unsigned char[room];
      if (iPtr) {
        std::memcpy(buf, iPtr, static_cast<size_t>(n));
      } else {
        std::memset(buf, 0, static_cast<size_t>(n));
      }
      if (Kind() == EQelBufCPtr) delete[] iPtr;
      buf[n] = 0;
      iPtr = buf;
      iCapacity = KQelTailReadable;
      SetHeader(EQelBufCPtr, n);
      return buf;
    }
    default:
      return nullptr;
  }
}

bool QelDesC8::IsNullTerminate() {
  const unsigned char* p = ForcePtrZ();
  return p != nullptr && p[Length()] == 0;
}

void QelDesC8::MemoryClear() {
  switch (Kind()) {
    case EQelBufPtr:
      delete[] iPtr;
      SetHeader(EQelPtr, 0);
      iCapacity = 0;
      iPtr = nullptr;
      break;
    case EQelBufCPtr:
      delete[] iPtr;
      SetHeader(EQelPtrC, 0);
      iCapacity = 0;
      iPtr = nullptr;
      break;
    default:
      break;
  }
}

unsigned char* QelDesC8::Malloc() const {
  const int n = Length();
  const unsigned char* p = Ptr();
  if (n == 0 || !p) return nullptr;
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!out) return nullptr;
  std::memcpy(out, p, static_cast<size_t>(n));
  out[n] = 0;
  return out;
}

// Whether at least one readable byte follows the content.
bool QelDesC8::TailReadable(const QelDesC8& d) {
  switch (d.Kind()) {
    case EQelPtr:
    case EQelBuf:
    case EQelBufPtr:
      return d.Ptr() != nullptr && d.Length() < d.Capacity();
    case EQelPtrC:
    case EQelBufCPtr:
      return d.Ptr() != nullptr && d.Capacity() == KQelTailReadable;
    default:
      return false;
  }
}

QelPtrC8 QelDesC8::SubStr(int pos, int count) const {
  const int n = Length();
  const unsigned char* p = Ptr();
  if (!p) return QelPtrC8();
  pos = Clamp0(pos);
  if (pos > n) pos = n;
  if (count < 0 || count > n - pos) count = n - pos;
  const bool tail = (pos + count < n) || TailReadable(*this);
  return QelPtrC8(p + pos, count, tail);
}

QelPtrC8 QelDesC8::Left(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  return SubStr(0, n);
}

QelPtrC8 QelDesC8::Right(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  return SubStr(len - n, n);
}

int QelDesC8::Compare(const unsigned char* a, int aLen, const unsigned char* b, int bLen) {
  aLen = Clamp0(aLen);
  bLen = Clamp0(bLen);
  const int m = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < m; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return aLen - bLen;
}

int QelDesC8::CompareF(const unsigned char* a, int aLen, const unsigned char* b, int bLen) {
  aLen = Clamp0(aLen);
  bLen = Clamp0(bLen);
  const int m = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < m; ++i) {
    const unsigned char x = UpperAscii(a[i]);
    const unsigned char y = UpperAscii(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  return aLen - bLen;
}

int QelDesC8::Compare(const unsigned char* data, int len) const {
  return Compare(Ptr(), Length(), data, len);
}

int QelDesC8::Compare(int pos, const unsigned char* data, int len) const {
  return Compare(Ptr() + pos, Length() - pos, data, len);
}

int QelDesC8::CompareN(const unsigned char* data, int len, int n) const {
  const int l = Length();
  return Compare(Ptr(), n < l ? n : l, data, n < len ? n : len);
}

int QelDesC8::CompareN(int pos, const unsigned char* data, int len, int n) const {
  const int l = Length() - pos;
  return Compare(Ptr() + pos, n < l ? n : l, data, n < len ? n : len);
}

int QelDesC8::CompareF(const unsigned char* data, int len) const {
  return CompareF(Ptr(), Length(), data, len);
}

int QelDesC8::CompareF(int pos, const unsigned char* data, int len) const {
  return CompareF(Ptr() + pos, Length() - pos, data, len);
}

int QelDesC8::CompareNF(const unsigned char* data, int len, int n) const {
  const int l = Length();
  return CompareF(Ptr(), n < l ? n : l, data, n < len ? n : len);
}

bool QelDesC8::IsEndWith(const unsigned char* data, int len) const {
  const int l = Length();
  if (len < 0 || len >= l) return false;
  return len == 0 || std::memcmp(Ptr() + (l - len), data, static_cast<size_t>(len)) == 0;
}

int QelDesC8::Find(const unsigned char& byte, int pos) const {
  const int l = Length();
  if (pos >= l) return -1;
  const unsigned char* p = Ptr();
  for (int i = Clamp0(pos); i < l; ++i) {
    if (p[i] == byte) return i;
  }
  return -1;
}

int QelDesC8::Find(const unsigned char* data, int len, int pos) const {
  if (len <= 0) return pos;
  const int l = Length();
  const unsigned char* p = Ptr();
  for (int i = Clamp0(pos); i <= l - len; ++i) {
    int j = 0;
    while (j < len && p[i + j] == data[j]) ++j;
    if (j == len) return i;
  }
  return -1;
}

int QelDesC8::FindF(const unsigned char* data, int len, int pos) const {
  if (len <= 0) return pos;
  const int l = Length();
  const unsigned char* p = Ptr();
  for (int i = Clamp0(pos); i <= l - len; ++i) {
    int j = 0;
    while (j < len && LowerAscii(p[i + j]) == LowerAscii(data[j])) ++j;
    if (j == len) return i;
  }
  return -1;
}

// ---- QelPtrC8 ----

QelPtrC8::QelPtrC8(const char* s)
    : QelDesC8(EQelPtrC, _QelStrlen(s), s ? KQelTailReadable : 0,
               reinterpret_cast<unsigned char*>(const_cast<char*>(s))) {}

QelPtrC8::QelPtrC8(const QelDesC8& d)
    : QelDesC8(EQelPtrC, d.Length(), TailReadable(d) ? KQelTailReadable : 0,
               const_cast<unsigned char*>(d.Ptr())) {}

QelPtrC8::QelPtrC8(const QelPtrC8& other)
    : QelDesC8(EQelPtrC, other.Length(), TailReadable(other) ? KQelTailReadable : 0,
               const_cast<unsigned char*>(other.Ptr())) {}

QelPtrC8& QelPtrC8::operator=(const QelPtrC8& other) {
  if (this == &other) return *this;
  const unsigned char* p = other.Ptr();
  const int len = other.Length();
  const bool tail = TailReadable(other);
  if (Kind() == EQelBufCPtr && p && p >= iPtr && p <= iPtr + Length()) {
    // The new view lies inside the copy this view owns: keep those bytes in a copy of their own
    // before the old one is freed.
    auto* buf = new unsigned char[(static_cast<size_t>(len) + 4) & ~static_cast<size_t>(3)];
    std::memcpy(buf, p, static_cast<size_t>(len));
    buf[len] = 0;
    MemoryClear();
    SetHeader(EQelBufCPtr, len);
    iCapacity = KQelTailReadable;
    iPtr = buf;
    return *this;
  }
  MemoryClear();
  SetHeader(EQelPtrC, len);
  iCapacity = tail ? KQelTailReadable : 0;
  iPtr = const_cast<unsigned char*>(p);
  return *this;
}
