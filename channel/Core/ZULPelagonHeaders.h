// The optional HTTP-like headers, cookies, queries and extension entries of a command
// (ZULPelagonRequestHeaders) and of its answer (ZULPelagonResponseHeaders), with their
// conversions to and from the wire items.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "channel/Wire/MZULPelagon.h"

class ZULPelagonRequestHeaders {
 public:
  static std::shared_ptr<ZULPelagonRequestHeaders> headers() { return std::make_shared<ZULPelagonRequestHeaders>(); }

  std::map<std::string, std::string> headerFields;
  std::map<std::string, std::string> cookies;
  std::map<std::string, std::string> queries;
  std::map<std::string, std::string> extendedInfo;

  // (Transformer): headers, cookies and queries into fields 0, 1 and 2 of an item header; the
  // extension entries into an item's extension map.
  void parseToCSTessikHeader(MZULPelagon::TessikHeader& header) const;
  void parseToCSTessikExtra(zul_quarn::StringMap& extra) const;
};

class ZULPelagonResponseHeaders {
 public:
  static std::shared_ptr<ZULPelagonResponseHeaders> headers() { return std::make_shared<ZULPelagonResponseHeaders>(); }

  std::map<std::string, std::string> headerFields;
  int64_t HTTPStatusCode = 0;
  std::map<std::string, std::string> extendedInfo;

  // (Transformer)
  void loadFromSCTessikHeader(const MZULPelagon::TessikRespHeader& header);
  void loadFromSCTessikExtra(const zul_quarn::StringMap& extra);
};
