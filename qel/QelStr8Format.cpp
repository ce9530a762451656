// Formatting and scanning members of the 8-bit descriptors, over the engines of QelFormat / QelScan.
#include <cstring>
#include <memory>

#include "qel/QelFormat.h"
#include "qel/QelScan.h"
#include "qel/QelStr8.h"

namespace qel_detail {

void DescriptorContent(const QelDesC8* d, const unsigned char** data, int* len) {
  *data = d->Ptr();
  *len = *data ? d->Length() : 0;
}

void ScanStore(QelStr8* s, const unsigned char* token, int len) { s->Copy(token, len); }
void ScanStore(QelStr8* s, const QelChar16* token, int len) { s->ToUtf8(token, len); }

}  // namespace qel_detail

namespace {

const unsigned char* FormatBytes(const QelDesC8& f) { return f.Ptr(); }

int FormatLength(const QelDesC8& f) { return f.Ptr() ? f.Length() : 0; }

}  // namespace

// ---- scanning ----

int QelDesC8::Scan(TRefByValue<const QelDesC8> format, ...) const {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(Ptr(), Ptr() ? Length() : 0, FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC8::Scan(const char* format, ...) const {
  if (!format) return 0;
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(Ptr(), Ptr() ? Length() : 0, reinterpret_cast<const unsigned char*>(format),
                     static_cast<int>(std::strlen(format)), ap);
  va_end(ap);
  return r;
}

namespace {

// The content from pos; a position outside the content leaves nothing to read.
void ContentFrom(const QelDesC8& d, int pos, const unsigned char** p, int* n) {
  const unsigned char* data = d.Ptr();
  int len = data ? d.Length() : 0;
  if (pos < 0 || pos > len) pos = len;
  *p = data ? data + pos : nullptr;
  *n = len - pos;
}

}  // namespace

int QelDesC8::ScanP(int pos, TRefByValue<const QelDesC8> format, ...) const {
  const QelDesC8& f = format;
  const unsigned char* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(p, n, FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  return r;
}

int QelDesC8::ScanP(int pos, const char* format, ...) const {
  if (!format) return 0;
  const unsigned char* p;
  int n;
  ContentFrom(*this, pos, &p, &n);
  va_list ap;
  va_start(ap, format);
  int r = QelVScanfA(p, n, reinterpret_cast<const unsigned char*>(format),
                     static_cast<int>(std::strlen(format)), ap);
  va_end(ap);
  return r;
}

// ---- formatting without growth ----

int QelDes8::AppendFormatListA(const void* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return KQelErrNone;
  unsigned char* data = DataPtr();
  const int len = Length();
  const int room = data ? Capacity() - len : 0;
  const auto* f = static_cast<const unsigned char*>(fmt);
  // Counted first, so that output which does not fit the caller's buffer overwrites nothing.
  va_list ap;
  va_copy(ap, args);
  const int n = QelVfprintfCountLenA(f, fmtLen, ap);
  va_end(ap);
  if (n < 0) return KQelErrGeneral;
  if (n > room) return KQelErrArgument;  // the content and its length are left as they were
  va_copy(ap, args);
  QelVfprintfA(data ? data + len : nullptr, room, f, fmtLen, ap);
  va_end(ap);
  SetLengthBits(len + n);
  return KQelErrNone;
}

int QelDes8::FormatA(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  const int before = Length();
  SetLengthBits(0);
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  if (r != KQelErrNone) SetLengthBits(before);
  return r;
}

int QelDes8::FormatA(const char* format, ...) {
  const int before = Length();
  SetLengthBits(0);
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(format, format ? static_cast<int>(std::strlen(format)) : 0, ap);
  va_end(ap);
  if (r != KQelErrNone) SetLengthBits(before);
  return r;
}

int QelDes8::AppendFormatA(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  return r;
}

int QelDes8::AppendFormatA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatListA(format, format ? static_cast<int>(std::strlen(format)) : 0, ap);
  va_end(ap);
  return r;
}

// ---- formatting with growth ----

namespace {

// Counts the output, then formats it into a buffer of its own: the string's buffer may be freed by
// its growth, and the format or a %s / %S argument may point into it. Returns the output length, or
// -1 for an invalid format.
int FormatToTemp(const void* fmt, int fmtLen, va_list args, std::unique_ptr<unsigned char[]>* out) {
  const auto* f = static_cast<const unsigned char*>(fmt);
  va_list ap;
  va_copy(ap, args);
  const int count = QelVfprintfCountLenA(f, fmtLen, ap);
  va_end(ap);
  if (count <= 0) return count;
  out->reset(new unsigned char[static_cast<size_t>(count) + 1]);
  va_copy(ap, args);
  QelVfprintfA(out->get(), count + 1, f, fmtLen, ap);
  va_end(ap);
  return count;
}

}  // namespace

int QelStr8::AppendFormatList(const void* fmt, int fmtLen, va_list args) {
  if (!fmt || fmtLen <= 0) return KQelErrNone;
  std::unique_ptr<unsigned char[]> tmp;
  const int count = FormatToTemp(fmt, fmtLen, args, &tmp);
  if (count < 0) return count;
  return Append(tmp.get(), count);
}

namespace {

int FormatInto(QelStr8& s, const void* fmt, int fmtLen, va_list args) {
  std::unique_ptr<unsigned char[]> tmp;
  const int count = (fmt && fmtLen > 0) ? FormatToTemp(fmt, fmtLen, args, &tmp) : 0;
  if (count < 0) return count;  // an invalid format leaves the string as it was
  s.SetLength(0);
  return s.Append(tmp.get(), count);
}

}  // namespace

int QelStr8::Format(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = FormatInto(*this, FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr8::Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = FormatInto(*this, format, format ? static_cast<int>(std::strlen(format)) : 0, ap);
  va_end(ap);
  return r;
}

int QelStr8::AppendFormat(TRefByValue<const QelDesC8> format, ...) {
  const QelDesC8& f = format;
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(FormatBytes(f), FormatLength(f), ap);
  va_end(ap);
  return r;
}

int QelStr8::AppendFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = AppendFormatList(format, format ? static_cast<int>(std::strlen(format)) : 0, ap);
  va_end(ap);
  return r;
}
