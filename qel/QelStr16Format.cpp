// Conversion, formatting and scanning members of the 16-bit descriptors, over the codecs and the W
// engines.
#include <cstring>
#include <memory>

#include "qel/QelFormat.h"
#include "qel/QelScan.h"
#include "qel/QelStr16.h"
#include "qel/QelStr8.h"

namespace qel_detail {

void DescriptorContent(const QelDesC16* d, const QelChar16** data, int* len) {
  *data = d->Ptr();
  *len = *data ? d->Length() : 0;
}

void ScanStore(QelStr16* s, const QelChar16* token, int len) { s->Copy(token, len); }
void ScanStore(QelStr16* s, const unsigned char* token, int len) { s->FromUtf8(token, len); }

}  // namespace qel_detail

namespace {

int Len(const QelDesC16& d) { return d.Ptr() ? d.Length() : 0; }

void ContentFrom(const QelDesC16& d, int pos, const QelChar16** p, int* n) {
  const QelChar16* data = d.Ptr();
  int len = data ? d.Length() : 0;
  if (pos < 0 || pos > len) pos = len;
  *p = data ? data + pos : nullptr;
  *n = len - pos;
}

}  // namespace

// ---- scanning ----

int QelDesC16::Scan(TRefByValue<const QelDesC16> format, ...) const {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(Ptr(), Len(*this), f.Ptr(), Len(f), ap);
  va_end(ap);
  return r;
}

int QelDesC16::Scan(const QelChar16* format, ...) const {
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(Ptr(), Len(*this), format, QelWcslen(format), ap);
  va_end(ap);
  return r;
}

int QelDesC16::ScanP(int pos, TRefByValue<const QelDesC16> format, ...) const {
  const QelDesC16& f = format;
  const QelChar16* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(p, n, f.Ptr(), Len(f), ap);
  va_end(ap);
  return r;
}

int QelDesC16::ScanP(int pos, const QelChar16* format, ...) const {
  const QelChar16* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfW(p, n, format, QelWcslen(format), ap);
  va_end(ap);
  return r;
}

// ---- conversion without growth ----

namespace {

int FromUtf8Into(QelDes16& d, bool append, const void* src, int len) {
  QelChar16* data = d.Ptr();
  const int keep = append ? d.Length() : 0;
  const int room = data ? d.Capacity() - keep : 0;
  const auto* s = static_cast<const unsigned char*>(src);
  // Counted first, so that output which does not fit overwrites nothing.
  const int n = QelUtf8ToUtf16(s, len, nullptr, 0);
  if (n < 0 || n > room) return KQelErrArgument;  // the content and its length are left as they were
  if (n > 0) QelUtf8ToUtf16(s, len, data + keep, room);
  d.SetLength(keep + n);
  return KQelErrNone;
}

}  // namespace

int QelDes16::FromUtf8A(const void* src, int len) { return FromUtf8Into(*this, false, src, len); }
int QelDes16::AppendFromUtf8A(const void* src, int len) { return FromUtf8Into(*this, true, src, len); }

int QelDes16::FromGbkA(const void* src, int len) {
  return QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
}

int QelDes16::AppendFromGbkA(const void* src, int len) {
  return QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
}

// ---- conversion with growth ----

int QelStr16::FromUtf8(const void* src, int len) {
  SetLength(0);
  if (!src || len <= 0) return KQelErrNone;
  return AppendFromUtf8(src, len);
}

int QelStr16::AppendFromUtf8(const void* src, int len) {
  if (!src || len <= 0) return KQelErrNone;
  const auto* s = static_cast<const unsigned char*>(src);
  const int n = QelUtf8ToUtf16(s, len, nullptr, 0);
  if (n < 0) return KQelErrArgument;
  if (n == 0) return KQelErrNone;
  std::unique_ptr<QelChar16[]> tmp(new QelChar16[static_cast<size_t>(n) + 1]);
  QelUtf8ToUtf16(s, len, tmp.get(), n + 1);
  return Append(tmp.get(), n);
}

int QelStr16::FromGbk(const void* src, int len) {
  SetLength(0);
  TerminateIfRoom();
  QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
  return KQelErrNone;
}

int QelStr16::AppendFromGbk(const void* src, int len) {
  QelGbkToUcs(static_cast<const unsigned char*>(src), len, nullptr, 0);
  return KQelErrNone;
}

// ---- formatting without growth ----

int QelDes16::AppendFormatListA(const QelChar16* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return KQelErrNone;
  QelChar16* data = DataPtr();
  const int len = Length();
  const int room = data ? Capacity() - len : 0;
  // Counted first, so that output which does not fit the caller's buffer overwrites nothing.
  va_list ap;
  va_copy(ap, args);
  const int n = QelVfprintfCountLenW(fmt, fmtLen, ap);
  va_end(ap);
  if (n < 0) return KQelErrGeneral;
  if (n > room) return KQelErrArgument;
  va_copy(ap, args);
  QelVfprintfW(data ? data + len : nullptr, room, fmt, fmtLen, ap);
  va_end(ap);
  SetLengthBits(len + n);
  return KQelErrNone;
}

int QelDes16::FormatA(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  const int before = Length();
  SetLengthBits(0);
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(f.Ptr(), Len(f), ap);
  va_end(ap);
  if (r != KQelErrNone) SetLengthBits(before);
  return r;
}

int QelDes16::FormatA(const QelChar16* format, ...) {
  const int before = Length();
  SetLengthBits(0);
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(format, QelWcslen(format), ap);
  va_end(ap);
  if (r != KQelErrNone) SetLengthBits(before);
  return r;
}

int QelDes16::AppendFormatA(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(f.Ptr(), Len(f), ap);
  va_end(ap);
  return r;
}

int QelDes16::AppendFormatA(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(format, QelWcslen(format), ap);
  va_end(ap);
  return r;
}

// ---- formatting with growth ----

namespace {

// Counts, then formats into a buffer of its own (growth frees the string's buffer, which the format
// or an argument may point into). The output length, or -1 for an invalid format.
int FormatToTemp(const QelChar16* fmt, int fmtLen, va_list args, std::unique_ptr<QelChar16[]>* out) {
  va_list ap;
  va_copy(ap, args);
  const int count = QelVfprintfCountLenW(fmt, fmtLen, ap);
  va_end(ap);
  if (count <= 0) return count;
  out->reset(new QelChar16[static_cast<size_t>(count) + 1]);
  va_copy(ap, args);
  QelVfprintfW(out->get(), count + 1, fmt, fmtLen, ap);
  va_end(ap);
  return count;
}

int FormatInto(QelStr16& s, const QelChar16* fmt, int fmtLen, va_list args) {
  std::unique_ptr<QelChar16[]> tmp;
  const int count = (fmt && fmtLen > 0) ? FormatToTemp(fmt, fmtLen, args, &tmp) : 0;
  if (count < 0) return count;
  s.SetLength(0);
  return s.Append(tmp.get(), count);
}

}  // namespace

int QelStr16::AppendFormatList(const QelChar16* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return KQelErrNone;
  std::unique_ptr<QelChar16[]> tmp;
  const int count = FormatToTemp(fmt, fmtLen, args, &tmp);
  if (count < 0) return count;
  return Append(tmp.get(), count);
}

int QelStr16::Format(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = FormatInto(*this, f.Ptr(), Len(f), ap);
  va_end(ap);
  return r;
}

int QelStr16::Format(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = FormatInto(*this, format, QelWcslen(format), ap);
  va_end(ap);
  return r;
}

int QelStr16::AppendFormat(TRefByValue<const QelDesC16> format, ...) {
  const QelDesC16& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(f.Ptr(), Len(f), ap);
  va_end(ap);
  return r;
}

int QelStr16::AppendFormat(const QelChar16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(format, QelWcslen(format), ap);
  va_end(ap);
  return r;
}
