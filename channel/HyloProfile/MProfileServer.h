// The profile report's wire structures (command 1053 and its answer), on the templated streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/Uvex/wire/VellStream.h"

namespace MProfileServer {

using Writer = uvex::VellOutputStream<uvex::BufferWriter>;
using Reader = uvex::VellInputStream<uvex::BufferReader>;

// Reads an answer whose fields are all optional: the reader passes over what it does not know, so
// the body must also be a well-formed run of fields to the end, or bytes of no meaning would read
// as an answer without fields. Throws VellDecodeException.
template <class T>
void readWholeBody(T& v, const void* data, size_t length) {
  Reader is(data, length);
  v.readFrom(is);
  Reader all(data, length);
  while (!all.getBuffer().atEnd()) all.skipField();
}

// One item; every field is written, the one of the item's type carrying the value.
struct KeyValueProfile : uvex::VellStructBase {
  int valueType = 0;
  int keyID = 0;
  int intValue = 0;
  long longValue = 0;
  std::string stringValue;
  std::vector<char> dataValue;
  bool boolValue = false;
  short shortValue = 0;

  void writeTo(Writer& os) const {
    os.write(valueType, 0);
    os.write(keyID, 1);
    os.write(intValue, 2);
    os.write(longValue, 3);
    os.write(stringValue, 4);
    os.write(dataValue, 5);
    os.write(boolValue, 6);
    os.write(shortValue, 7);
  }
  void readFrom(Reader& is) {
    is.read(valueType, 0, false);
    is.read(keyID, 1, false);
    is.read(intValue, 2, false);
    is.read(longValue, 3, false);
    is.read(stringValue, 4, false);
    is.read(dataValue, 5, false);
    is.read(boolValue, 6, false);
    is.read(shortValue, 7, false);
  }
};

// Command 1053: each item encoded on its own, in order.
struct CSReportProfile : uvex::VellStructBase {
  int version = 4;
  int lastKeyCode = 0;
  int currKeyCode = 0;
  std::vector<std::vector<char>> items;
  int actionType = 0;
  bool flag = false;
  int reportType = 0;
  int reserved7 = 0;

  void writeTo(Writer& os) const {
    os.write(version, 0);
    os.write(lastKeyCode, 1);
    os.write(currKeyCode, 2);
    os.write(items, 3);
    os.write(actionType, 4);
    os.write(flag, 5);
    os.write(reportType, 6);
    os.write(reserved7, 7);
  }
  void readFrom(Reader& is) {
    is.read(version, 0, false);
    is.read(lastKeyCode, 1, false);
    is.read(currKeyCode, 2, false);
    is.read(items, 3, false);
    is.read(actionType, 4, false);
    is.read(flag, 5, false);
    is.read(reportType, 6, false);
    is.read(reserved7, 7, false);
  }
};

// The answer: a message and the result (0 or absent: accepted).
struct SCReportProfile : uvex::VellStructBase {
  std::string msg;
  int result = 0;

  void writeTo(Writer& os) const {
    os.write(msg, 0);
    os.write(result, 1);
  }
  void readFrom(Reader& is) {
    is.read(msg, 0, false);
    is.read(result, 1, false);
  }
};

}  // namespace MProfileServer
