// The shared descriptor logic of qel/QelDesBase.h, instantiated for the byte and the 16-bit family.
#include "qel/QelDesBase.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

namespace {

// Folds ASCII letters only, whatever the locale: 'a' (97) becomes 65, and units from 0x80 up pass
// unchanged.
template <class Unit>
inline unsigned int UpperAscii(Unit c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned int>(c) - 32 : static_cast<unsigned int>(c);
}
// FindF folds down while CompareF folds up. For a test of equality both directions give the same
// answer; for ordering they do not.
template <class Unit>
inline unsigned int LowerAscii(Unit c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned int>(c) + 32 : static_cast<unsigned int>(c);
}

template <class Unit>
inline bool IsQelSpace(Unit c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// The identity fold lets exact and case-blind operations share the same loops.
template <class Unit>
inline unsigned int SameUnit(Unit c) {
  return static_cast<unsigned int>(c);
}

inline int Clamp0(int v) { return v < 0 ? 0 : v; }

// The difference of the first differing units after folding (unsigned), else of the lengths.
template <class Unit>
int CompareFolded(const Unit* a, int aLen, const Unit* b, int bLen, unsigned int (*fold)(Unit)) {
  aLen = Clamp0(aLen);
  bLen = Clamp0(bLen);
  const int m = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < m; ++i) {
    const unsigned int x = fold(a[i]);
    const unsigned int y = fold(b[i]);
    // The units are unsigned, so the byte 0xE9 sorts after 'z': unfolded, 233 - 122 gives 111.
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  // When one side is a prefix of the other, the longer one is greater: abcd against ab gives 2.
  return aLen - bLen;
}

// The first index at or after pos where data (len units) matches p (l units) after folding, or -1;
// pos itself for an empty data.
template <class Unit>
int FindFolded(const Unit* p, int l, const Unit* data, int len, int pos, unsigned int (*fold)(Unit)) {
  // pos comes back exactly as passed, even when it is negative or beyond the content.
  if (len <= 0) return pos;
  // Stopping at l - len keeps p[i + j] inside the content: 5 units and a pattern of 3 allow the
  // starts 0 to 2. A pattern longer than the content makes the bound negative, so the loop does
  // not run.
  for (int i = Clamp0(pos); i <= l - len; ++i) {
    int j = 0;
    while (j < len && fold(p[i + j]) == fold(data[j])) ++j;
    if (j == len) return i;
  }
  return -1;
}

// memmove of n units; nothing for n <= 0.
template <class Unit>
inline void MoveUnits(Unit* dst, const Unit* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(Unit));
}

// The constant empty string of each width.
inline const unsigned char* NullString(const unsigned char*) { return KQelNullString8; }
// The argument only selects the overload by its type; its value is ignored, so a null pointer is
// fine.
inline const QelChar16* NullString(const QelChar16*) { return KQelNullString16; }

// A private copy of a source that lies inside the descriptor being modified, so that moving the
// content or reallocating cannot change or free the units still to be copied.
template <class Unit>
struct SourceGuard {
  std::unique_ptr<Unit[]> copy;
  const Unit* src;
  SourceGuard(bool overlaps, const void* s, int len) : src(static_cast<const Unit*>(s)) {
    // Without an overlap src stays the caller's pointer and nothing is allocated. With one, the
    // copy dies with the guard, so the guard has to outlive the last use of src.
    if (overlaps && s && len > 0) {
      copy.reset(new Unit[static_cast<size_t>(len)]);
      MoveUnits(copy.get(), src, len);
      src = copy.get();
    }
  }
};

}  // namespace

// ================= QelDesCBase =================

template <class Unit, class PtrC>
Unit* QelDesCBase<Unit, PtrC>::DataPtr() const {
  // Inline kinds keep their units inside the object, so their address is computed from this: at
  // byte 4 for kind 0, and at byte 8 for kind 3, behind its capacity word. Constness is cast away
  // because constant and modifiable kinds share this lookup.
  auto* self = reinterpret_cast<unsigned char*>(const_cast<QelDesCBase*>(this));
  switch (Kind()) {
    case EQelBufC:
      return reinterpret_cast<Unit*>(self + sizeof(uint32_t));
    case EQelBuf:
      return reinterpret_cast<Unit*>(self + sizeof(uint32_t) + sizeof(int32_t));
    case EQelPtrC:
    case EQelPtr:
    case EQelBufCPtr:
    case EQelBufPtr:
      return iPtr;
    default:
      return nullptr;
  }
}

// Replaces the null that ForcePtrZ returns for kinds 6 to 15 by the shared empty string, so
// callers can read the result without a test.
template <class Unit, class PtrC>
const Unit* QelDesCBase<Unit, PtrC>::PtrZ() {
  const Unit* p = ForcePtrZ();
  return p ? p : NullString(p);
}

// May change the descriptor to make room for the zero: the content then moves to a new heap buffer
// and the kind becomes 5 or 4. Data pointers taken before the call can be stale after it.
template <class Unit, class PtrC>
const Unit* QelDesCBase<Unit, PtrC>::ForcePtrZ() {
  const int n = Length();
  switch (Kind()) {
    case EQelBufC:
      // Returned as it stands; no terminator is added to a constant inline buffer.
      return DataPtr();
    case EQelBuf: {
      Unit* p = DataPtr();
      p[n] = 0;
      return p;
    }
    case EQelPtr:
    case EQelBufPtr: {
      // With 7 units in a capacity of 8 the zero goes into the existing buffer, also when that
      // belongs to a caller. With 8 units there is no room, and the content is copied below.
      if (iPtr && n < iCapacity) {
        iPtr[n] = 0;
        return iPtr;
      }
      const size_t room = ZRoom(n);
      auto* buf = new Unit[room];
      if (iPtr) MoveUnits(buf, iPtr, n);
      // Freed only after its units were copied. A kind 2 buffer belongs to the caller and is
      // merely left behind.
      if (Kind() == EQelBufPtr) delete[] iPtr;
      buf[n] = 0;
      iPtr = buf;
      iCapacity = static_cast<int32_t>(room);
      SetHeader(EQelBufPtr, n);
      return buf;
    }
    case EQelPtrC:
    case EQelBufCPtr: {
      // The unit after the content is read only when it is known to be readable (a view of a
      // zero-terminated string, of a descriptor with room after its content, or our own copy).
      if (iPtr && iCapacity == KQelTailReadable && iPtr[n] == 0) return iPtr;
      if (!iPtr && n == 0) {
        // An empty view of nothing: the shared empty string serves without a copy.
        iPtr = const_cast<Unit*>(NullString(iPtr));
        iCapacity = KQelTailReadable;
        return iPtr;
      }
      const size_t room = ZRoom(n);
      auto* buf = new Unit[room];
      if (iPtr) {
        MoveUnits(buf, iPtr, n);
      } else {
        std::memset(buf, 0, static_cast<size_t>(n) * sizeof(Unit));
      }
      if (Kind() == EQelBufCPtr) delete[] iPtr;
      buf[n] = 0;
      iPtr = buf;
      // For the constant kinds this word is no capacity but a marker that the unit at index n may
      // be read. It lets the next call return this copy instead of making another.
      iCapacity = KQelTailReadable;
      SetHeader(EQelBufCPtr, n);
      return buf;
    }
    default:
      return nullptr;
  }
}

// This is not a pure test: ForcePtrZ first adds a terminator where it can, possibly allocating.
// False remains for kinds without data and for a kind 0 buffer whose following unit is not zero.
template <class Unit, class PtrC>
bool QelDesCBase<Unit, PtrC>::IsNullTerminate() {
  const Unit* p = ForcePtrZ();
  return p != nullptr && p[Length()] == 0;
}

// Views and inline kinds are left untouched. Going back to a non-owning kind is what keeps the
// buffer from being deleted a second time.
template <class Unit, class PtrC>
void QelDesCBase<Unit, PtrC>::MemoryClear() {
  const int kind = Kind();
  if (kind != EQelBufPtr && kind != EQelBufCPtr) return;
  delete[] iPtr;
  // The owned buffer goes; what stays is an empty view of nothing of the same constness.
  SetHeader(kind == EQelBufPtr ? EQelPtr : EQelPtrC, 0);
  iCapacity = 0;
  iPtr = nullptr;
}

// The copy comes from std::malloc and must be released with std::free, not delete[]. Null means
// either empty content or a failed allocation.
template <class Unit, class PtrC>
Unit* QelDesCBase<Unit, PtrC>::Malloc() const {
  const int n = Length();
  const Unit* p = Ptr();
  if (n == 0 || !p) return nullptr;
  auto* out = static_cast<Unit*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(Unit)));
  if (!out) return nullptr;
  MoveUnits(out, p, n);
  out[n] = 0;
  return out;
}

// Whether at least one readable unit follows the content.
template <class Unit, class PtrC>
bool QelDesCBase<Unit, PtrC>::TailReadable(const QelDesCBase& d) {
  // The modifiable kinds compare the length with a real capacity, while kinds 1 and 4 carry the
  // marker in the same word. Kind 0 has neither, so it answers false.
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

// Normally the result only points at the other descriptor's units, which must therefore outlive
// this view. Pointer, length and tail flag are read before MemoryClear, since freeing this view's
// copy must not affect them.
template <class Unit, class PtrC>
void QelDesCBase<Unit, PtrC>::AssignView(const QelDesCBase& other) {
  if (this == &other) return;
  const Unit* p = other.Ptr();
  const int len = other.Length();
  const bool tail = TailReadable(other);
  // The upper bound is inclusive, so an empty view at the very end of the owned copy also counts
  // as inside.
  if (Kind() == EQelBufCPtr && p && p >= iPtr && p <= iPtr + Length()) {
    // The new view lies inside the copy this view owns: keep those units in a copy of their own
    // before the old one is freed.
    auto* buf = new Unit[ZRoom(len)];
    MoveUnits(buf, p, len);
    buf[len] = 0;
    MemoryClear();
    SetHeader(EQelBufCPtr, len);
    iCapacity = KQelTailReadable;
    iPtr = buf;
    return;
  }
  MemoryClear();
  SetHeader(EQelPtrC, len);
  iCapacity = tail ? KQelTailReadable : 0;
  iPtr = const_cast<Unit*>(p);
}

// Ownership travels with the kind bits in the header word, so each buffer keeps exactly one owner
// and no units are copied.
template <class Unit, class PtrC>
void QelDesCBase<Unit, PtrC>::SwapWords(QelDesCBase& other) {
  std::swap(iHeader, other.iHeader);
  std::swap(iCapacity, other.iCapacity);
  std::swap(iPtr, other.iPtr);
}

// Out-of-range arguments are clamped, and a negative count means the rest. With 10 units,
// SubStr(7, 5) gives 3 units and inherits the tail flag of this descriptor; SubStr(2, 4) ends at
// index 6, which is content and so surely readable.
template <class Unit, class PtrC>
PtrC QelDesCBase<Unit, PtrC>::SubStr(int pos, int count) const {
  const int n = Length();
  const Unit* p = Ptr();
  if (!p) return PtrC();
  pos = Clamp0(pos);
  if (pos > n) pos = n;
  if (count < 0 || count > n - pos) count = n - pos;
  const bool tail = (pos + count < n) || TailReadable(*this);
  return PtrC(p + pos, count, tail);
}

// A negative n selects the whole content, as does one at or beyond the length.
template <class Unit, class PtrC>
PtrC QelDesCBase<Unit, PtrC>::Left(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  return SubStr(0, n);
}

template <class Unit, class PtrC>
PtrC QelDesCBase<Unit, PtrC>::Right(int n) const {
  const int len = Length();
  if (n < 0 || n >= len) return SubStr(0, len);
  // With 10 units and n 3 the view starts at index 7.
  return SubStr(len - n, n);
}

template <class Unit, class PtrC>
int QelDesCBase<Unit, PtrC>::Compare(const Unit* a, int aLen, const Unit* b, int bLen) {
  return CompareFolded(a, aLen, b, bLen, SameUnit<Unit>);
}

// Folding up decides the order against the characters between 'Z' and 'a': 'a' against '_' gives
// 65 - 95 = -30, whereas folding down would give 2.
template <class Unit, class PtrC>
int QelDesCBase<Unit, PtrC>::CompareF(const Unit* a, int aLen, const Unit* b, int bLen) {
  return CompareFolded(a, aLen, b, bLen, UpperAscii<Unit>);
}

// Only a proper suffix matches: data as long as the whole content gives false, even when equal.
// Empty data matches any content that is not empty.
template <class Unit, class PtrC>
bool QelDesCBase<Unit, PtrC>::IsEndWith(const Unit* data, int len) const {
  const int l = Length();
  if (len < 0 || len >= l) return false;
  return len == 0 ||
         std::memcmp(Ptr() + (l - len), data, static_cast<size_t>(len) * sizeof(Unit)) == 0;
}

template <class Unit, class PtrC>
int QelDesCBase<Unit, PtrC>::Find(const Unit& unit, int pos) const {
  const int l = Length();
  if (pos >= l) return -1;
  const Unit* p = Ptr();
  for (int i = Clamp0(pos); i < l; ++i) {
    if (p[i] == unit) return i;
  }
  return -1;
}

template <class Unit, class PtrC>
int QelDesCBase<Unit, PtrC>::Find(const Unit* data, int len, int pos) const {
  return FindFolded(Ptr(), Length(), data, len, pos, SameUnit<Unit>);
}

template <class Unit, class PtrC>
int QelDesCBase<Unit, PtrC>::FindF(const Unit* data, int len, int pos) const {
  return FindFolded(Ptr(), Length(), data, len, pos, LowerAscii<Unit>);
}

// ================= QelDesBase =================

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::TerminateIfRoom() {
  Unit* p = this->DataPtr();
  if (p && this->Length() < this->Capacity()) p[this->Length()] = 0;
}

// Both ranges are half-open, so a source starting right at the end of the buffer does not overlap.
// The addresses are compared as integers because ordering pointers into unrelated objects is
// unspecified in C++.
template <class Unit, class DesC>
bool QelDesBase<Unit, DesC>::Overlaps(Source src, int len) const {
  const Unit* p = this->DataPtr();
  if (!p || !src || len <= 0) return false;
  // The larger value covers both spare room behind the content and a view whose length exceeds its
  // capacity.
  const int extent = this->Capacity() > this->Length() ? this->Capacity() : this->Length();
  const auto b = reinterpret_cast<uintptr_t>(p);
  const auto s = reinterpret_cast<uintptr_t>(src);
  return s < b + static_cast<uintptr_t>(extent) * sizeof(Unit) &&
         b < s + static_cast<uintptr_t>(len) * sizeof(Unit);
}

// A single memmove does the work, so src may lie in this very buffer without a guard. For len <= 0
// the content becomes empty and no terminator is written.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::CopyA(Source src, int len) {
  this->SetLengthBits(0);
  if (len <= 0) return;
  MoveUnits(this->DataPtr(), static_cast<const Unit*>(src), len);
  this->SetLengthBits(len);
  TerminateIfRoom();
}

// No guard is needed here either: the existing content stays in place, and memmove copes with a
// source that reaches into the destination.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::AppendA(Source src, int len) {
  if (len <= 0) return;
  const int l = this->Length();
  MoveUnits(this->DataPtr() + l, static_cast<const Unit*>(src), len);
  this->SetLengthBits(l + len);
  TerminateIfRoom();
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::InsertA(int pos, Source src, int len) {
  if (len <= 0) return;
  // The source may sit in the tail that is about to shift, so it is saved before anything moves.
  SourceGuard<Unit> g(Overlaps(src, len), src, len);
  Unit* p = this->DataPtr();
  const int l = this->Length();
  // The tail has to move before the gap is filled, or the new units would overwrite it.
  MoveUnits(p + pos + len, p + pos, l - pos);
  MoveUnits(p + pos, g.src, len);
  this->SetLengthBits(l + len);
  TerminateIfRoom();
}

// pos must lie within the content. With 10 units, pos 2, count 6 and len 1, the 2 units from index
// 8 move to index 3 and the length becomes 5. An empty source returns at once and removes nothing.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::ReplaceA(int pos, int count, Source src, int len) {
  if (len <= 0) return;
  const int l = this->Length();
  if (count < 0) count = 0;
  if (count > l - pos) count = l - pos;
  SourceGuard<Unit> g(Overlaps(src, len), src, len);
  Unit* p = this->DataPtr();
  MoveUnits(p + pos + len, p + pos + count, l - pos - count);
  MoveUnits(p + pos, g.src, len);
  this->SetLengthBits(l - count + len);
  TerminateIfRoom();
}

// A count past the end is cut to what follows pos. The units behind the new end keep their old
// values and no terminator is written; ForcePtrZ adds one when it is needed.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::Erase(int pos, int count) {
  const int l = this->Length();
  const int c = count < l - pos ? count : l - pos;
  if (c <= 0) return;
  Unit* p = this->DataPtr();
  MoveUnits(p + pos, p + pos + c, l - pos - c);
  this->SetLengthBits(l - c);
}

// Needs room for one unit and writes no terminator.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::AppendCharA(Unit c) {
  const int l = this->Length();
  this->DataPtr()[l] = c;
  this->SetLengthBits(l + 1);
}

// n must not be negative: the loop would not run, yet the length would still change by n.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::AppendFillA(FillUnit c, int n) {
  const int l = this->Length();
  Unit* p = this->DataPtr();
  for (int i = 0; i < n; ++i) p[l + i] = static_cast<Unit>(c);
  this->SetLengthBits(l + n);
}

// Covers the whole capacity, not just the content, and leaves the length as it is.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::Fill(FillUnit c) {
  Unit* p = this->DataPtr();
  for (int i = 0; p && i < this->Capacity(); ++i) p[i] = static_cast<Unit>(c);
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::FillZero() {
  Fill(0);
}

// Unlike Fill, this starts at the first unit, writes n units and makes n the new length.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::FillA(FillUnit c, int n) {
  Unit* p = this->DataPtr();
  for (int i = 0; i < n; ++i) p[i] = static_cast<Unit>(c);
  this->SetLengthBits(n);
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::FillZeroA(int n) {
  FillA(0, n);
}

// Each removed unit is zeroed, so the content ends up terminated whenever something was trimmed;
// otherwise the unit after it is not touched.
template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::TrimRight() {
  Unit* p = this->DataPtr();
  int l = this->Length();
  if (!p) return l;
  while (l > 0 && IsQelSpace(p[l - 1])) {
    p[l - 1] = 0;
    --l;
  }
  this->SetLengthBits(l);
  return l;
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::TrimLeft() {
  Unit* p = this->DataPtr();
  const int l = this->Length();
  if (!p) return;
  int k = 0;
  while (k < l && IsQelSpace(p[k])) ++k;
  if (k == 0) return;
  MoveUnits(p, p + k, l - k);
  this->SetLengthBits(l - k);
  // At least one unit was removed, so index l - k lies within the old content: with 6 units and k
  // 2, the zero goes to index 4.
  p[l - k] = 0;
}

// Drops white space everywhere, not only at the ends: "a b c" becomes "abc". The write index never
// passes the read index, so no second buffer is needed.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::TrimAll() {
  Unit* p = this->DataPtr();
  const int l = this->Length();
  if (!p) return;
  int out = 0;
  for (int i = 0; i < l; ++i) {
    if (!IsQelSpace(p[i])) p[out++] = p[i];
  }
  this->SetLengthBits(out);
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::LowerCase() {
  Unit* p = this->DataPtr();
  const int l = this->Length();
  for (int i = 0; p && i < l; ++i) {
    // ASCII capitals and small letters lie 32 apart. Letters outside A to Z are not changed.
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<Unit>(p[i] + 32);
  }
}

template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::UpperCase() {
  Unit* p = this->DataPtr();
  const int l = this->Length();
  for (int i = 0; p && i < l; ++i) {
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<Unit>(p[i] - 32);
  }
}

// What happens depends on the kind: kinds 2 and 5 grow as needed, kind 3 is bounded by its
// capacity and stays unchanged when len exceeds it, and the other kinds return 0 without copying.
template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::CopyEx(Source src, int len) {
  switch (this->Kind()) {
    case EQelPtr:
    case EQelBufPtr:
      return GrowCopy(src, len);
    case EQelBuf:
      if (len > this->Capacity()) return KQelErrArgument;
      CopyA(src, len);
      return KQelErrNone;
    default:
      return KQelErrNone;
  }
}

// Ensures room for n units and a terminator, keeping the content. Growing turns a view into an
// owner (kind 2 to 5), after which edits no longer reach the caller's buffer. Inline and constant
// kinds cannot grow and give KQelErrArgument.
template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowTo(int n) {
  const int kind = this->Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return KQelErrArgument;
  if (n < this->Capacity() && (this->iPtr || this->Capacity() == 0)) return KQelErrNone;
  if (n > KQelMaxLength) return KQelErrArgument;
  const size_t room = this->ZRoom(n);
  // Allocated before any field changes, so an exception from new leaves the descriptor as it was.
  auto* buf = new Unit[room];
  int l = this->Length();
  // A request smaller than the current content cuts it to what fits with a terminator.
  if (static_cast<size_t>(l) >= room) l = static_cast<int>(room) - 1;
  if (this->iPtr) MoveUnits(buf, this->iPtr, l);
  buf[l] = 0;
  if (kind == EQelBufPtr) delete[] this->iPtr;
  this->iPtr = buf;
  this->iCapacity = static_cast<int32_t>(room);
  this->SetHeader(EQelBufPtr, l);
  return KQelErrNone;
}

template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowCopy(Source src, int len) {
  if (!src || len <= 0) {
    // The buffer is kept for reuse; only the length is reset.
    this->SetLengthBits(0);
    return KQelErrNone;
  }
  if (len > KQelMaxLength) return KQelErrArgument;
  // Tested before the length is reset, because Overlaps takes the length into account.
  SourceGuard<Unit> g(Overlaps(src, len), src, len);
  // An empty content spares GrowTo from copying old units that CopyA would overwrite anyway.
  this->SetLengthBits(0);
  const int r = GrowTo(len);
  if (r != KQelErrNone) return r;
  CopyA(g.src, len);
  return KQelErrNone;
}

template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowAppend(Source src, int len) {
  // An insertion at the end is an append.
  return GrowInsert(this->Length(), src, len);
}

template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowInsert(int pos, Source src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  // The sum is taken in 64 bits because len can be any positive int, and adding it to the length
  // could overflow 32 bits.
  const int64_t total = static_cast<int64_t>(this->Length()) + len;
  if (total > KQelMaxLength) return KQelErrArgument;
  // Must come before GrowTo, which may delete the buffer src points into. InsertA then receives
  // the private copy, finds no overlap and makes no second one.
  SourceGuard<Unit> g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  InsertA(pos, g.src, len);
  return KQelErrNone;
}

template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowReplace(int pos, int count, Source src, int len) {
  const int l = this->Length();
  if (count < 0) count = 0;
  if (count > l - pos) count = l - pos;
  // The size of the result: 10 units with 3 replaced by 5 need 12, so a buffer that already has
  // room for 12 and a terminator is kept.
  const int64_t total = static_cast<int64_t>(l) + (len > 0 ? len : 0) - count;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard<Unit> g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r == KQelErrNone && len > 0 && src) ReplaceA(pos, count, g.src, len);
  return r;
}

// Room is requested for just one more unit, so a long run of single appends reallocates repeatedly
// unless the capacity was raised beforehand.
template <class Unit, class DesC>
int QelDesBase<Unit, DesC>::GrowAppendChar(Unit c) {
  const int64_t total = static_cast<int64_t>(this->Length()) + 1;
  if (total > KQelMaxLength) return KQelErrArgument;
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  AppendCharA(c);
  return KQelErrNone;
}

// p must not point into the buffer this descriptor owns, since that buffer is deleted before p is
// stored. The new memory stays the caller's to free.
template <class Unit, class DesC>
void QelDesBase<Unit, DesC>::SetView(Unit* p, int len, int capacity) {
  const int kind = this->Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return;
  if (kind == EQelBufPtr) delete[] this->iPtr;
  this->SetHeader(EQelPtr, len);
  this->iCapacity = capacity;
  this->iPtr = p;
}

// ================= QelStrBase =================

template <class Unit, class Des>
void QelStrBase<Unit, Des>::Clear() {
  if (this->Kind() == EQelBufPtr) this->MemoryClear();  // frees the buffer, leaves an empty kind 2
  // MemoryClear has turned kind 5 into kind 2, so this runs for both. A caller's buffer is
  // forgotten, not freed, and the other kinds are left alone.
  if (this->Kind() == EQelPtr) {
    this->SetHeader(EQelPtr, 0);
    this->iCapacity = 0;
    this->iPtr = nullptr;
  }
}

// The member templates are defined only in this source file, so these instantiations supply the
// code that other sources link against. A further unit type would need its own lines here.
template class QelDesCBase<unsigned char, QelPtrC8>;
template class QelDesCBase<QelChar16, QelPtrC16>;
template class QelDesBase<unsigned char, QelDesC8>;
template class QelDesBase<QelChar16, QelDesC16>;
template class QelStrBase<unsigned char, QelDes8>;
template class QelStrBase<QelChar16, QelDes16>;
