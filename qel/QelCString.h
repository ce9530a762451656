// Plain functions on zero-terminated 8-bit strings.
#pragma once

// The length; 0 for a null pointer.
int _QelStrlen(const char* s);
// Difference of the first differing bytes, each sign-extended and taken as a 16-bit value (bytes from
// 0x80 sort after ASCII); 0 when equal.
int _QelStrcmp(const char* a, const char* b);
// Copies with the terminator; returns dst.
char* _QelStrcpy(char* dst, const char* src);
// Copies exactly n bytes of src (the caller guarantees n readable bytes), then writes a zero at
// dst[n]; returns dst.
char* _QelStrncpy(char* dst, const void* src, int n);
// Compares at most n bytes, stopping at the first difference or at a zero in a; unsigned difference.
int _QelStrncmp(const unsigned char* a, const char* b, int n);
// Compares with 'A'-'Z' folded to lower case; 0 for the same pointer.
int _QelStricmp(const unsigned char* a, const unsigned char* b);
// The same for at most n bytes; 0 when n is 0 or the pointers are equal.
int _QelStrnicmp(const unsigned char* a, const unsigned char* b, int n);
// The first occurrence of t in s; s for an empty t; null when absent.
char* _QelStrstr(const char* s, const char* t);
// Compares s with the first len bytes of t (len -1: the length of t), folding 'a'-'z' to upper case.
// 0 for the same pointer or len 0; a difference yields the folded difference; when all len bytes
// match, 1 if s continues beyond them, else 0; 0 when both end at the same place before len.
int QelCStrincmp(const char* s, const unsigned char* t, int len);
