/*
 * Copies, joins, compares and searches 16-bit strings one unit at a time. Order follows unit
 * values, not code points, and case folding covers only the ASCII letters.
 */
#include "qel/QelWString.h"

namespace {

inline unsigned int Lower(QelChar16 c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<unsigned int>(c) + 32 : static_cast<unsigned int>(c);
}

}  // namespace

QelChar16* QelWcscpy(QelChar16* dst, const QelChar16* src) {
  int i = 0;
  // The unit is stored before it is tested, so an empty src still writes its terminator.
  do {
    dst[i] = src[i];
  } while (src[i++]);
  return dst;
}

QelChar16* QelWcscat(QelChar16* dst, const QelChar16* src) {
  QelWcscpy(dst + QelWcslen(dst), src);
  return dst;
}

int QelWcscmp(const QelChar16* a, const QelChar16* b) {
  int i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  // Widening to int keeps the sign of the difference: u'a' against u'b' gives 97 - 98 = -1.
  return static_cast<int>(a[i]) - static_cast<int>(b[i]);
}

int QelWcsncmp(const QelChar16* a, const QelChar16* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    if (!a[i]) return 0;
  }
  return 0;
}

int QelWcsicmp(const QelChar16* a, const QelChar16* b) {
  if (a == b) return 0;
  int i = 0;
  while (a[i] && Lower(a[i]) == Lower(b[i])) ++i;
  return static_cast<int>(Lower(a[i])) - static_cast<int>(Lower(b[i]));
}

int QelWcsnicmp(const QelChar16* a, const QelChar16* b, int n) {
  if (n == 0 || a == b) return 0;
  for (int i = 0; i < n; ++i) {
    unsigned int x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (!a[i]) return 0;
  }
  return 0;
}

QelChar16* QelWcsstr(const QelChar16* s, const QelChar16* t) {
  if (!t[0]) return const_cast<QelChar16*>(s);
  for (int i = 0; s[i]; ++i) {
    int j = 0;
    while (t[j] && s[i + j] == t[j]) ++j;
    // Reaching the end of t means a match. For "ab" in "aab", i = 0 stops at j = 1 and i = 1
    // matches.
    if (!t[j]) return const_cast<QelChar16*>(s + i);
  }
  return nullptr;
}
