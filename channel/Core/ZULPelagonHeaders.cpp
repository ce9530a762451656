/*
 * Copies header maps to and from the wire items; the request side merges into what the item holds,
 * the response side replaces what was loaded before.
 */
#include "channel/Core/ZULPelagonHeaders.h"

void ZULPelagonRequestHeaders::parseToCSTessikHeader(MZULPelagon::TessikHeader& header) const {
  // insert keeps an entry that is already there: if the item has "a" as "1", an "a" of "2" from
  // here is dropped.
  header.headers.insert(headerFields.begin(), headerFields.end());
  header.cookies.insert(cookies.begin(), cookies.end());
  header.queries.insert(queries.begin(), queries.end());
}

void ZULPelagonRequestHeaders::parseToCSTessikExtra(zul_quarn::StringMap& extra) const {
  extra.insert(extendedInfo.begin(), extendedInfo.end());
}

void ZULPelagonResponseHeaders::loadFromSCTessikHeader(const MZULPelagon::TessikRespHeader& header) {
  headerFields = {header.headers.begin(), header.headers.end()};
  HTTPStatusCode = header.statusCode;
}

void ZULPelagonResponseHeaders::loadFromSCTessikExtra(const zul_quarn::StringMap& extra) {
  extendedInfo = {extra.begin(), extra.end()};
}
