// Plain functions on zero-terminated 16-bit strings (arrays of UTF-16 code units). QelWcslen is
// declared with the codecs (qel/QelCodec.h). QelWcscpy and QelWcscat do not know the destination's
// size: the caller guarantees the room.
#pragma once

#include "qel/QelCodec.h"

// Copies with the terminating zero unit; returns dst.
QelChar16* QelWcscpy(QelChar16* dst, const QelChar16* src);
// Appends src (with its terminator) after dst's content; returns dst.
QelChar16* QelWcscat(QelChar16* dst, const QelChar16* src);
// Difference of the first differing units taken as unsigned 16-bit values; 0 when equal.
int QelWcscmp(const QelChar16* a, const QelChar16* b);
// The same over at most n units, stopping at a zero unit in a.
int QelWcsncmp(const QelChar16* a, const QelChar16* b, int n);
// 0 for the same pointer; compares with 'A'-'Z' folded to lower case.
int QelWcsicmp(const QelChar16* a, const QelChar16* b);
// The same over at most n units; 0 when n is 0 or the pointers are equal.
int QelWcsnicmp(const QelChar16* a, const QelChar16* b, int n);
// The first occurrence of t in s; s for an empty t; null when absent.
QelChar16* QelWcsstr(const QelChar16* s, const QelChar16* t);
