#include "qel/QelDesC16.h"

#include <cstdlib>
#include <cstring>

const QelChar16 KQelNullString16[1] = {0};

namespace {

inline unsigned int UpperAscii(QelChar16 c) {
  return (c >= u'a' && c <= u'z') ? static_cast<unsigned int>(c) - 32 : static_cast<unsigned int>(c);
}
inline unsigned int LowerAscii(QelChar16 c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<unsigned int>(c) + 32 : static_cast<unsigned int>(c);
}

// Room for n units plus a terminator, brought up to an even number of units.
inline size_t ZRoom(int n) { return (static_cast<size_t>(n) + 2) & ~static_cast<size_t>(1); }

inline int Clamp0(int v) { return v < 0 ? 0 : v; }

inline void CopyUnits(QelChar16* dst, const QelChar16* src, int n) {
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(QelChar16));
}

}  // namespace

QelChar16* QelDesC16::DataPtr() const {
  auto* self = reinterpret_cast<unsigned char*>(const_cast<QelDesC16*>(this));
  switch (Kind()) {
    case EQelBufC:
      return reinterpret_cast<QelChar16*>(self + sizeof(uint32_t));
    case EQelBuf:
      return reinterpret_cast<QelChar16*>(self + sizeof(uint32_t) + sizeof(int32_t));
    case EQelPtrC:
    case EQelPtr:
    case EQelBufCPtr:
    case EQelBufPtr:
      return iPtr;
    default:
      return nullptr;
  }
}

const QelChar16* QelDesC16::Ptr() const { return DataPtr(); }

const QelChar16* QelDesC16::PtrZ() {
  const QelChar16* p = ForcePtrZ();
  return p ? p : KQelNullString16;
}

const QelChar16* QelDesC16::ForcePtrZ() {
  const int n = Length();
  switch (Kind()) {
    case EQelBufC:
      return DataPtr();
    case EQelBuf: {
      QelChar16* p = DataPtr();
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
      auto* buf = new QelChar16[room];
      if (iPtr) CopyUnits(buf, iPtr, n);
      if (Kind() == EQelBufPtr) delete[] iPtr;
      buf[n] = 0;
      iPtr = buf;
      iCapacity = static_cast<int32_t>(room);
      SetHeader(EQelBufPtr, n);
      return buf;
    }
    case EQelPtrC:
    case EQelBufCPtr: {
      if (iPtr && iCapacity == KQelTailReadable && iPtr[n] == 0) return iPtr;
      if (!iPtr && n == 0) {
        iPtr = const_cast<QelChar16*>(KQelNullString16);
        iCapacity = KQelTailReadable;
        return iPtr;
      }
      const size_t room = ZRoom(n);
      auto* buf = new QelChar16[room];
      if (iPtr) {
        CopyUnits(buf, iPtr, n);
      } else {
        std::memset(buf, 0, static_cast<size_t>(n) * sizeof(QelChar16));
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

bool QelDesC16::IsNullTerminate() {
  const QelChar16* p = ForcePtrZ();
  return p != nullptr && p[Length()] == 0;
}

void QelDesC16::MemoryClear() {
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

QelChar16* QelDesC16::Malloc() const {
  const int n = Length();
  const QelChar16* p = Ptr();
  if (n == 0 || !p) return nullptr;
  auto* out = static_cast<QelChar16*>(std::malloc(2 * static_cast<size_t>(n) + 2));
  if (!out) return nullptr;
  CopyUnits(out, p, n);
  out[n] = 0;
  return out;
}

bool QelDesC16::TailReadable(const QelDesC16& d) {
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

QelPtrC16 QelDesC16::SubStr(int pos, int count) const {
  const int n = Length();
  const QelChar16* p = Ptr();
  if (!p) return QelPtrC16();
  pos = Clamp0(pos);
  if (pos > n) pos = n;
  if (count < 0 || count > n - pos) count = n - pos;
  const bool tail = (pos + count < n) || TailReadable(*this);
  return QelPtrC16(p + pos, count, tail);
}

QelPtrC16 QelDesC16::Left(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  return SubStr(0, n);
}

QelPtrC16 QelDesC16::Right(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  return SubStr(len - n, n);
}

int QelDesC16::Compare(const QelChar16* a, int aLen, const QelChar16* b, int bLen) {
  aLen = Clamp0(aLen);
  bLen = Clamp0(bLen);
  const int m = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < m; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return aLen - bLen;
}

int QelDesC16::CompareF(const QelChar16* a, int aLen, const QelChar16* b, int bLen) {
  aLen = Clamp0(aLen);
  bLen = Clamp0(bLen);
  const int m = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < m; ++i) {
    const unsigned int x = UpperAscii(a[i]);
    const unsigned int y = UpperAscii(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  return aLen - bLen;
}

int QelDesC16::Compare(const QelChar16* data, int len) const { return Compare(Ptr(), Length(), data, len); }

int QelDesC16::Compare(int pos, const QelChar16* data, int len) const {
  return Compare(Ptr() + pos, Length() - pos, data, len);
}

int QelDesC16::CompareN(const QelChar16* data, int len, int n) const {
  const int l = Length();
  return Compare(Ptr(), n < l ? n : l, data, n < len ? n : len);
}

int QelDesC16::CompareN(int pos, const QelChar16* data, int len, int n) const {
  const int l = Length() - pos;
  return Compare(Ptr() + pos, n < l ? n : l, data, n < len ? n : len);
}

int QelDesC16::CompareF(const QelChar16* data, int len) const { return CompareF(Ptr(), Length(), data, len); }

int QelDesC16::CompareF(int pos, const QelChar16* data, int len) const {
  return CompareF(Ptr() + pos, Length() - pos, data, len);
}

int QelDesC16::CompareNF(const QelChar16* data, int len, int n) const {
  const int l = Length();
  return CompareF(Ptr(), n < l ? n : l, data, n < len ? n : len);
}

bool QelDesC16::IsEndWith(const QelChar16* data, int len) const {
  const int l = Length();
  if (len < 0 || len >= l) return false;
  return len == 0 ||
         std::memcmp(Ptr() + (l - len), data, static_cast<size_t>(len) * sizeof(QelChar16)) == 0;
}

int QelDesC16::Find(const QelChar16& unit, int pos) const {
  const int l = Length();
  if (pos >= l) return -1;
  const QelChar16* p = Ptr();
  for (int i = Clamp0(pos); i < l; ++i) {
    if (p[i] == unit) return i;
  }
  return -1;
}

int QelDesC16::Find(const QelChar16* data, int len, int pos) const {
  if (len <= 0) return pos;
  const int l = Length();
  const QelChar16* p = Ptr();
  for (int i = Clamp0(pos); i <= l - len; ++i) {
    int j = 0;
    while (j < len && p[i + j] == data[j]) ++j;
    if (j == len) return i;
  }
  return -1;
}

int QelDesC16::FindF(const QelChar16* data, int len, int pos) const {
  if (len <= 0) return pos;
  const int l = Length();
  const QelChar16* p = Ptr();
  for (int i = Clamp0(pos); i <= l - len; ++i) {
    int j = 0;
    while (j < len && LowerAscii(p[i + j]) == LowerAscii(data[j])) ++j;
    if (j == len) return i;
  }
  return -1;
}

// ---- QelPtrC16 ----

QelPtrC16::QelPtrC16(const QelChar16* s)
    : QelDesC16(EQelPtrC, QelWcslen(s), s ? KQelTailReadable : 0, const_cast<QelChar16*>(s)) {}

QelPtrC16::QelPtrC16(const QelDesC16& d)
    : QelDesC16(EQelPtrC, d.Length(), TailReadable(d) ? KQelTailReadable : 0,
                const_cast<QelChar16*>(d.Ptr())) {}

QelPtrC16::QelPtrC16(const QelPtrC16& other)
    : QelDesC16(EQelPtrC, other.Length(), TailReadable(other) ? KQelTailReadable : 0,
                const_cast<QelChar16*>(other.Ptr())) {}

QelPtrC16& QelPtrC16::operator=(const QelPtrC16& other) {
  if (this == &other) return *this;
  const QelChar16* p = other.Ptr();
  const int len = other.Length();
  const bool tail = TailReadable(other);
  if (Kind() == EQelBufCPtr && p && p >= iPtr && p <= iPtr + Length()) {
    // The new view lies inside the copy this view owns: copy those units before freeing it.
    auto* buf = new QelChar16[ZRoom(len)];
    CopyUnits(buf, p, len);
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
  iPtr = const_cast<QelChar16*>(p);
  return *this;
}
