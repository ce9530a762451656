/*
 * Edits the content of a modifiable 16-bit descriptor in place or after growing it, with lengths
 * and positions counted in units. The methods ending in A write into the current buffer and rely
 * on the caller for the room. The Grow methods wrap them: they refuse a result beyond
 * KQelMaxLength, copy aside a source that lies inside the descriptor, let GrowTo enlarge the
 * buffer, then call the matching A method. That order matters because GrowTo may free the memory
 * the source points into. The kind in the header word records whether the buffer is owned, and so
 * whether it is deleted.
 */
#include "qel/QelDes16.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Only tab to carriage return and the plain space count; U+00A0 and U+3000 are kept by the trim
// methods.
inline bool IsQelSpace(QelChar16 c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

inline void MoveUnits(QelChar16* dst, const QelChar16* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(QelChar16));
}

// A private copy of a source that lies inside the descriptor being modified.
struct SourceGuard {
  std::unique_ptr<QelChar16[]> copy;
  const QelChar16* src;
  SourceGuard(bool overlaps, const QelChar16* s, int len) : src(s) {
    if (overlaps && s && len > 0) {
      copy.reset(new QelChar16[static_cast<size_t>(len)]);
      MoveUnits(copy.get(), s, len);
      src = copy.get();
    }
  }
};

}  // namespace

// With the length equal to the capacity nothing is written, so a full buffer has no zero after its
// content.
void QelDes16::TerminateIfRoom() {
  QelChar16* p = DataPtr();
  if (p && Length() < Capacity()) p[Length()] = 0;
}

bool QelDes16::Overlaps(const QelChar16* src, int len) const {
  const QelChar16* p = DataPtr();
  if (!p || !src || len <= 0) return false;
  // The spare units count too: InsertA and ReplaceA move the tail into them, which would overwrite
  // a source lying there before it is read.
  const int extent = Capacity() > Length() ? Capacity() : Length();
  const auto b = reinterpret_cast<uintptr_t>(p);
  const auto s = reinterpret_cast<uintptr_t>(src);
  return s < b + static_cast<uintptr_t>(extent) * sizeof(QelChar16) &&
         b < s + static_cast<uintptr_t>(len) * sizeof(QelChar16);
}

void QelDes16::CopyA(const QelChar16* src, int len) {
  SetLengthBits(0);
  if (len <= 0) return;
  MoveUnits(DataPtr(), src, len);
  SetLengthBits(len);
  TerminateIfRoom();
}

void QelDes16::AppendA(const QelChar16* src, int len) {
  if (len <= 0) return;
  const int l = Length();
  MoveUnits(DataPtr() + l, src, len);
  SetLengthBits(l + len);
  TerminateIfRoom();
}

// pos must lie in 0 to Length() and is not checked. Inserting XY at 1 into abcd moves bcd to index
// 3, then fills indexes 1 and 2, giving aXYbcd.
void QelDes16::InsertA(int pos, const QelChar16* src, int len) {
  if (len <= 0) return;
  SourceGuard g(Overlaps(src, len), src, len);
  QelChar16* p = DataPtr();
  const int l = Length();
  MoveUnits(p + pos + len, p + pos, l - pos);
  MoveUnits(p + pos, g.src, len);
  SetLengthBits(l + len);
  TerminateIfRoom();
}

// With 10 units, pos 4, count 3 and len 5, the 3 units from index 7 move to index 9 and the length
// becomes 12.
void QelDes16::ReplaceA(int pos, int count, const QelChar16* src, int len) {
  if (len <= 0) return;
  const int l = Length();
  if (count < 0) count = 0;
  if (count > l - pos) count = l - pos;
  SourceGuard g(Overlaps(src, len), src, len);
  QelChar16* p = DataPtr();
  MoveUnits(p + pos + len, p + pos + count, l - pos - count);
  MoveUnits(p + pos, g.src, len);
  SetLengthBits(l - count + len);
  TerminateIfRoom();
}

void QelDes16::Erase(int pos, int count) {
  const int l = Length();
  // Clamped to what follows pos: with 10 units, pos 7 and count 5, c is 3, nothing has to move and
  // the length drops to 7.
  const int c = count < l - pos ? count : l - pos;
  if (c <= 0) return;
  QelChar16* p = DataPtr();
  MoveUnits(p + pos, p + pos + c, l - pos - c);
  SetLengthBits(l - c);
}

void QelDes16::AppendCharA(QelChar16 c) {
  const int l = Length();
  DataPtr()[l] = c;
  SetLengthBits(l + 1);
}

void QelDes16::AppendFillA(QelChar16 c, int n) {
  const int l = Length();
  QelChar16* p = DataPtr();
  for (int i = 0; i < n; ++i) p[l + i] = c;
  SetLengthBits(l + n);
}

void QelDes16::Fill(QelChar16 c) {
  QelChar16* p = DataPtr();
  for (int i = 0; p && i < Capacity(); ++i) p[i] = c;
}

void QelDes16::FillZero() { Fill(0); }

void QelDes16::FillA(QelChar16 c, int n) {
  QelChar16* p = DataPtr();
  for (int i = 0; i < n; ++i) p[i] = c;
  SetLengthBits(n);
}

void QelDes16::FillZeroA(int n) { FillA(0, n); }

void QelDes16::TrimRight() {
  QelChar16* p = DataPtr();
  int l = Length();
  if (!p) return;
  while (l > 0 && IsQelSpace(p[l - 1])) {
    p[l - 1] = 0;
    --l;
  }
  SetLengthBits(l);
}

void QelDes16::TrimLeft() {
  QelChar16* p = DataPtr();
  const int l = Length();
  if (!p) return;
  int k = 0;
  while (k < l && IsQelSpace(p[k])) ++k;
  if (k == 0) return;
  MoveUnits(p, p + k, l - k);
  SetLengthBits(l - k);
  // k is at least 1 here, so this index lies inside the old content and needs no capacity check.
  p[l - k] = 0;
}

void QelDes16::TrimAll() {
  QelChar16* p = DataPtr();
  const int l = Length();
  if (!p) return;
  int out = 0;
  for (int i = 0; i < l; ++i) {
    if (!IsQelSpace(p[i])) p[out++] = p[i];
  }
  SetLengthBits(out);
}

void QelDes16::LowerCase() {
  QelChar16* p = DataPtr();
  const int l = Length();
  for (int i = 0; p && i < l; ++i) {
    if (p[i] >= u'A' && p[i] <= u'Z') p[i] = static_cast<QelChar16>(p[i] + 32);
  }
}

void QelDes16::UpperCase() {
  QelChar16* p = DataPtr();
  const int l = Length();
  for (int i = 0; p && i < l; ++i) {
    if (p[i] >= u'a' && p[i] <= u'z') p[i] = static_cast<QelChar16>(p[i] - 32);
  }
}

// The two pointer kinds may grow, an inline buffer refuses a source longer than its capacity, and
// the remaining kinds return 0 without copying.
int QelDes16::CopyEx(const QelChar16* src, int len) {
  switch (Kind()) {
    case EQelPtr:
    case EQelBufPtr:
      return GrowCopy(src, len);
    case EQelBuf:
      if (len > Capacity()) return KQelErrArgument;
      CopyA(src, len);
      return KQelErrNone;
    default:
      return KQelErrNone;
  }
}

int QelDes16::GrowTo(int n) {
  const int kind = Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return KQelErrArgument;
  // n has to be below the capacity, not equal to it, so that a terminator still fits.
  if (n < Capacity() && (iPtr || Capacity() == 0)) return KQelErrNone;
  if (n > KQelMaxLength) return KQelErrArgument;
  // Rounds n + 1 up to an even count: n 5 gives 6 and n 6 gives 8.
  const size_t room = (static_cast<size_t>(n) + 2) & ~static_cast<size_t>(1);
  auto* buf = new QelChar16[room];
  int l = Length();
  if (static_cast<size_t>(l) >= room) l = static_cast<int>(room) - 1;
  if (iPtr) MoveUnits(buf, iPtr, l);
  buf[l] = 0;
  // Only an owned buffer is deleted. A caller's buffer is left as it was, and later edits no
  // longer reach it.
  if (kind == EQelBufPtr) delete[] iPtr;
  iPtr = buf;
  iCapacity = static_cast<int32_t>(room);
  SetHeader(EQelBufPtr, l);
  return KQelErrNone;
}

int QelDes16::GrowCopy(const QelChar16* src, int len) {
  if (!src || len <= 0) {
    SetLengthBits(0);
    return KQelErrNone;
  }
  if (len > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  // With the length at 0, GrowTo carries no old units into a new buffer.
  SetLengthBits(0);
  const int r = GrowTo(len);
  if (r != KQelErrNone) return r;
  CopyA(g.src, len);
  return KQelErrNone;
}

int QelDes16::GrowAppend(const QelChar16* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  // Summed in 64 bits, because two int lengths can overflow an int.
  const int64_t total = static_cast<int64_t>(Length()) + len;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  AppendA(g.src, len);
  return KQelErrNone;
}

int QelDes16::GrowInsert(int pos, const QelChar16* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  const int64_t total = static_cast<int64_t>(Length()) + len;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  InsertA(pos, g.src, len);
  return KQelErrNone;
}

int QelDes16::GrowReplace(int pos, int count, const QelChar16* src, int len) {
  const int l = Length();
  if (count < 0) count = 0;
  if (count > l - pos) count = l - pos;
  const int64_t total = static_cast<int64_t>(l) + (len > 0 ? len : 0) - count;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r == KQelErrNone && len > 0 && src) ReplaceA(pos, count, g.src, len);
  return r;
}

int QelDes16::GrowAppendChar(QelChar16 c) {
  const int64_t total = static_cast<int64_t>(Length()) + 1;
  if (total > KQelMaxLength) return KQelErrArgument;
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  AppendCharA(c);
  return KQelErrNone;
}

// ---- QelPtr16 ----

void QelPtr16::Set(QelChar16* p, int len, int capacity) {
  const int kind = Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return;
  // p must not point into the buffer deleted here.
  if (kind == EQelBufPtr) delete[] iPtr;
  SetHeader(EQelPtr, len);
  iCapacity = capacity;
  iPtr = p;
}

void QelPtr16::Swap(QelPtr16& a, QelPtr16& b) {
  std::swap(a.iHeader, b.iHeader);
  std::swap(a.iCapacity, b.iCapacity);
  std::swap(a.iPtr, b.iPtr);
}
