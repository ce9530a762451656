/*
 * Makes a constant view of a C string, marking its terminator as readable tail.
 */
#include "qel/QelDesC8.h"

#include "qel/QelCString.h"

const unsigned char KQelNullString8[1] = {0};

QelPtrC8::QelPtrC8(const char* s)
    : QelDesC8(EQelPtrC, _QelStrlen(s), s ? KQelTailReadable : 0,
               reinterpret_cast<unsigned char*>(const_cast<char*>(s))) {}
