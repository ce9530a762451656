#include "qel/QelDes8.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace {

inline bool IsQelSpace(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// A private copy of a source that lies inside the descriptor being modified, so that moving the
// content or reallocating cannot change or free the bytes still to be copied.
struct SourceGuard {
  std::unique_ptr<unsigned char[]> copy;
  const void* src;
  SourceGuard(bool overlaps, const void* s, int len) : src(s) {
    if (overlaps && s && len > 0) {
      copy.reset(new unsigned char[static_cast<size_t>(len)]);
      std::memcpy(copy.get(), s, static_cast<size_t>(len));
      src = copy.get();
    }
  }
};

}  // namespace

void QelDes8::TerminateIfRoom() {
  unsigned char* p = DataPtr();
  if (p && Length() < Capacity()) p[Length()] = 0;
}

bool QelDes8::Overlaps(const void* src, int len) const {
  const unsigned char* p = DataPtr();
  if (!p || !src || len <= 0) return false;
  const int extent = Capacity() > Length() ? Capacity() : Length();
  const auto b = reinterpret_cast<uintptr_t>(p);
  const auto s = reinterpret_cast<uintptr_t>(src);
  return s < b + static_cast<uintptr_t>(extent) && b < s + static_cast<uintptr_t>(len);
}

void QelDes8::CopyA(const void* src, int len) {
  SetLengthBits(0);
  if (len <= 0) return;
  std::memmove(DataPtr(), src, static_cast<size_t>(len));
  SetLengthBits(len);
  TerminateIfRoom();
}

void QelDes8::AppendA(const void* src, int len) {
  if (len <= 0) return;
  const int l = Length();
  std::memmove(DataPtr() + l, src, static_cast<size_t>(len));
  SetLengthBits(l + len);
  TerminateIfRoom();
}

void QelDes8::InsertA(int pos, const void* src, int len) {
  if (len <= 0) return;
  SourceGuard g(Overlaps(src, len), src, len);
  unsigned char* p = DataPtr();
  const int l = Length();
  std::memmove(p + pos + len, p + pos, static_cast<size_t>(l - pos));
  std::memcpy(p + pos, g.src, static_cast<size_t>(len));
  SetLengthBits(l + len);
  TerminateIfRoom();
}

void QelDes8::ReplaceA(int pos, int count, const void* src, int len) {
  if (len <= 0) return;
  const int l = Length();
  if (count < 0) count = 0;
  if (count > l - pos) count = l - pos;
  SourceGuard g(Overlaps(src, len), src, len);
  unsigned char* p = DataPtr();
  std::memmove(p + pos + len, p + pos + count, static_cast<size_t>(l - pos - count));
  std::memcpy(p + pos, g.src, static_cast<size_t>(len));
  SetLengthBits(l - count + len);
  TerminateIfRoom();
}

void QelDes8::Erase(int pos, int count) {
  const int l = Length();
  const int c = count < l - pos ? count : l - pos;
  if (c <= 0) return;
  unsigned char* p = DataPtr();
  std::memmove(p + pos, p + pos + c, static_cast<size_t>(l - pos - c));
  SetLengthBits(l - c);
}

void QelDes8::AppendCharA(unsigned char c) {
  const int l = Length();
  DataPtr()[l] = c;
  SetLengthBits(l + 1);
}

void QelDes8::AppendFillA(char c, int n) {
  const int l = Length();
  if (n > 0) std::memset(DataPtr() + l, static_cast<unsigned char>(c), static_cast<size_t>(n));
  SetLengthBits(l + n);
}

void QelDes8::Fill(char c) {
  unsigned char* p = DataPtr();
  if (p && Capacity() > 0) std::memset(p, static_cast<unsigned char>(c), static_cast<size_t>(Capacity()));
}

void QelDes8::FillZero() { Fill(0); }

void QelDes8::FillA(char c, int n) {
  if (n > 0) std::memset(DataPtr(), static_cast<unsigned char>(c), static_cast<size_t>(n));
  SetLengthBits(n);
}

void QelDes8::FillZeroA(int n) { FillA(0, n); }

void QelDes8::AppendAlign32A() {
  while (Length() % 4 != 0) AppendCharA(0);
}

void QelDes8::AppendAlign16A() {
  while (Length() % 2 != 0) AppendCharA(0);
}

int QelDes8::TrimRight() {
  unsigned char* p = DataPtr();
  int l = Length();
  if (!p) return l;
  while (l > 0 && IsQelSpace(p[l - 1])) {
    p[l - 1] = 0;
    --l;
  }
  SetLengthBits(l);
  return l;
}

void QelDes8::TrimLeft() {
  unsigned char* p = DataPtr();
  const int l = Length();
  if (!p) return;
  int k = 0;
  while (k < l && IsQelSpace(p[k])) ++k;
  if (k == 0) return;
  std::memmove(p, p + k, static_cast<size_t>(l - k));
  SetLengthBits(l - k);
  p[l - k] = 0;
}

void QelDes8::TrimAll() {
  unsigned char* p = DataPtr();
  const int l = Length();
  if (!p) return;
  int out = 0;
  for (int i = 0; i < l; ++i) {
    if (!IsQelSpace(p[i])) p[out++] = p[i];
  }
  SetLengthBits(out);
}

void QelDes8::LowerCase() {
  unsigned char* p = DataPtr();
  const int l = Length();
  for (int i = 0; p && i < l; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<unsigned char>(p[i] + 32);
  }
}

void QelDes8::UpperCase() {
  unsigned char* p = DataPtr();
  const int l = Length();
  for (int i = 0; p && i < l; ++i) {
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<unsigned char>(p[i] - 32);
  }
}

int QelDes8::CopyEx(const void* src, int len) {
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

int QelDes8::GrowTo(int n) {
  const int kind = Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return KQelErrArgument;
  if (n < Capacity() && (iPtr || Capacity() == 0)) return KQelErrNone;
  if (n > KQelMaxLength) return KQelErrArgument;
  const size_t room = (static_cast<size_t>(n) + 4) & ~static_cast<size_t>(3);
  auto* buf = new unsigned char[room];
  int l = Length();
  if (static_cast<size_t>(l) >= room) l = static_cast<int>(room) - 1;
  if (iPtr && l > 0) std::memcpy(buf, iPtr, static_cast<size_t>(l));
  buf[l] = 0;
  if (kind == EQelBufPtr) delete[] iPtr;
  iPtr = buf;
  iCapacity = static_cast<int32_t>(room);
  SetHeader(EQelBufPtr, l);
  return KQelErrNone;
}

int QelDes8::GrowCopy(const void* src, int len) {
  if (!src || len <= 0) {
    SetLengthBits(0);
    return KQelErrNone;
  }
  if (len > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  SetLengthBits(0);
  const int r = GrowTo(len);
  if (r != KQelErrNone) return r;
  CopyA(g.src, len);
  return KQelErrNone;
}

int QelDes8::GrowAppend(const void* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  const int64_t total = static_cast<int64_t>(Length()) + len;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  AppendA(g.src, len);
  return KQelErrNone;
}

int QelDes8::GrowInsert(int pos, const void* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  const int64_t total = static_cast<int64_t>(Length()) + len;
  if (total > KQelMaxLength) return KQelErrArgument;
  SourceGuard g(Overlaps(src, len), src, len);
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  InsertA(pos, g.src, len);
  return KQelErrNone;
}

int QelDes8::GrowReplace(int pos, int count, const void* src, int len) {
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

int QelDes8::GrowAppendChar(unsigned char c) {
  const int64_t total = static_cast<int64_t>(Length()) + 1;
  if (total > KQelMaxLength) return KQelErrArgument;
  const int r = GrowTo(static_cast<int>(total));
  if (r != KQelErrNone) return r;
  AppendCharA(c);
  return KQelErrNone;
}

// ---- QelPtr8 ----

void QelPtr8::Set(unsigned char* p, int len, int capacity) {
  const int kind = Kind();
  if (kind != EQelPtr && kind != EQelBufPtr) return;
  if (kind == EQelBufPtr) delete[] iPtr;
  SetHeader(EQelPtr, len);
  iCapacity = capacity;
  iPtr = p;
}

void QelPtr8::Swap(QelPtr8& a, QelPtr8& b) {
  std::swap(a.iHeader, b.iHeader);
  std::swap(a.iCapacity, b.iCapacity);
  std::swap(a.iPtr, b.iPtr);
}
