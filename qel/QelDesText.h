// Internal to libqel: the steps of the formatting, scanning and conversion members that are the
// same for both descriptor widths, over the engines of the width (A for bytes, W for 16-bit units).
#pragma once

#include <cstdarg>
#include <cstring>
#include <memory>

#include "qel/QelCodec.h"
#include "qel/QelDefs.h"
#include "qel/QelFormat.h"

namespace qel_detail {

inline int VCountLen(const unsigned char* fmt, int fmtLen, va_list args) {
  return QelVfprintfCountLenA(fmt, fmtLen, args);
}
inline int VCountLen(const QelChar16* fmt, int fmtLen, va_list args) {
  return QelVfprintfCountLenW(fmt, fmtLen, args);
}
inline int VPrint(unsigned char* dst, int room, const unsigned char* fmt, int fmtLen, va_list args) {
  return QelVfprintfA(dst, room, fmt, fmtLen, args);
}
inline int VPrint(QelChar16* dst, int room, const QelChar16* fmt, int fmtLen, va_list args) {
  return QelVfprintfW(dst, room, fmt, fmtLen, args);
}

// The length of a zero-terminated format; 0 for null.
inline int FormatLen(const char* f) { return f ? static_cast<int>(std::strlen(f)) : 0; }
inline int FormatLen(const QelChar16* f) { return QelWcslen(f); }

// The content of a descriptor; a descriptor without data has none.
template <class D>
int ContentLength(const D& d) {
  return d.Ptr() ? d.Length() : 0;
}

// The content from pos; a position outside the content leaves nothing to read.
template <class D, class Unit>
void ContentFrom(const D& d, int pos, const Unit** p, int* n) {
  const Unit* data = d.Ptr();
  int len = data ? d.Length() : 0;
  if (pos < 0 || pos > len) pos = len;
  *p = data ? data + pos : nullptr;
  *n = len - pos;
}

// Formats after the content of d within its capacity. Counted first, so that output which does not
// fit the caller's buffer overwrites nothing: 0, -1 for an invalid format, KQelErrArgument when the
// output does not fit (the content and its length are then left as they were).
template <class D, class Unit>
int AppendFormattedInRoom(D& d, const Unit* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return KQelErrNone;
  Unit* data = d.Ptr();
  const int len = d.Length();
  const int room = data ? d.Capacity() - len : 0;
  va_list ap;
  va_copy(ap, args);
  const int n = VCountLen(fmt, fmtLen, ap);
  va_end(ap);
  if (n < 0) return KQelErrGeneral;
  if (n > room) return KQelErrArgument;
  va_copy(ap, args);
  VPrint(data ? data + len : nullptr, room, fmt, fmtLen, ap);
  va_end(ap);
  d.SetLength(len + n);
  return KQelErrNone;
}

// The same replacing the content; on failure the old length is restored.
template <class D, class Unit>
int FormatInRoom(D& d, const Unit* fmt, int fmtLen, va_list args) {
  const int before = d.Length();
  d.SetLength(0);
  const int r = d.AppendFormatListA(fmt, fmtLen, args);
  if (r != KQelErrNone) d.SetLength(before);
  return r;
}

// True when n more units fit a string that keeps `kept` units: checked before any buffer is made
// for them, so an absurd width or input is refused without allocating its size.
inline bool FitsString(int kept, int n) { return n <= KQelMaxLength - kept; }

// Counts the output, then formats it into a buffer of its own: a string's buffer may be freed by
// its growth, and the format or a %s / %S argument may point into it. Returns the output length, -1
// for an invalid format, or KQelErrArgument when it would not fit after `kept` units.
template <class Unit>
int FormatToTemp(const Unit* fmt, int fmtLen, va_list args, int kept, std::unique_ptr<Unit[]>* out) {
  va_list ap;
  va_copy(ap, args);
  const int count = VCountLen(fmt, fmtLen, ap);
  va_end(ap);
  if (count <= 0) return count;
  if (!FitsString(kept, count)) return KQelErrArgument;
  out->reset(new Unit[static_cast<size_t>(count) + 1]);
  va_copy(ap, args);
  VPrint(out->get(), count + 1, fmt, fmtLen, ap);
  va_end(ap);
  return count;
}

// Formats after (or, with replace, instead of) the content of a growing string s, which grows once.
// An invalid format (-1) leaves the string as it was.
template <class S, class Unit>
int FormatGrowing(S& s, bool replace, const Unit* fmt, int fmtLen, va_list args) {
  std::unique_ptr<Unit[]> tmp;
  if (!fmt || fmtLen <= 0) {
    if (replace) s.SetLength(0);
    return KQelErrNone;
  }
  const int count = FormatToTemp(fmt, fmtLen, args, replace ? 0 : s.Length(), &tmp);
  if (count < 0) return count;
  if (replace) s.SetLength(0);
  return s.Append(tmp.get(), count);
}

// A codec routine run(dst, room) of the (src, len, dst, room) pattern into the capacity of d, after
// the content when append is set. Counted first, so that output which does not fit overwrites
// nothing: 0, or KQelErrArgument when it does not fit or cannot be counted.
template <class D, class Run>
int ConvertInRoom(D& d, bool append, Run run) {
  auto* data = d.Ptr();
  const int keep = append ? d.Length() : 0;
  const int room = data ? d.Capacity() - keep : 0;
  const int n = run(nullptr, 0);
  if (n < 0) return n == -1 ? KQelErrArgument : n;
  if (n > room) return KQelErrArgument;
  if (n > 0) run(data + keep, room);
  d.SetLength(keep + n);
  return KQelErrNone;
}

// Counts, converts into a buffer of its own (the source may lie inside the string, whose buffer
// growth frees) and appends, so the string grows once.
template <class Unit, class S, class Run>
int AppendConverted(S& s, Run run) {
  const int n = run(nullptr, 0);
  if (n < 0) return n == -1 ? KQelErrArgument : n;
  if (n == 0) return KQelErrNone;
  if (!FitsString(s.Length(), n)) return KQelErrArgument;
  std::unique_ptr<Unit[]> tmp(new Unit[static_cast<size_t>(n) + 1]);
  run(tmp.get(), n + 1);
  return s.Append(tmp.get(), n);
}

}  // namespace qel_detail
