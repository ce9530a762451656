/*
 * Pads the content with zero bytes to 4- or 2-byte alignment, without checking the capacity.
 */
#include "qel/QelDes8.h"

void QelDes8::AppendAlign32A() {
  while (Length() % 4 != 0) AppendCharA(0);
}

void QelDes8::AppendAlign16A() {
  while (Length() % 2 != 0) AppendCharA(0);
}
