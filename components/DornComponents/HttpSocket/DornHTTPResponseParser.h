// Reads an HTTP/1.1 response as its bytes arrive, in pieces of any size: the head (status line and
// header fields), then the body framed by Content-Length, chunked transfer coding or the end of
// the connection.
//
// The head: its first line must contain "HTTP/"; the status is the second space-separated part
// when that is three digits (0 otherwise: no status line recognised). A header line is split at
// its first colon, name and value trimmed; a later field of the same name replaces an earlier one
// and lookups ignore case. Interim 1xx responses (but 101) are skipped. 204, 304 and 1xx have no
// body; "Transfer-Encoding: chunked" wins over a Content-Length; a Content-Length that is not a
// number fails the response; without either the body runs until the peer closes.
//
// Bounds: a head over 64 KiB, a chunk-size line over 1 KiB, a malformed chunk or a body over
// 64 MiB fail the response. Bytes after the end of the response are ignored.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/UrlSession/HttpTypes.h"
#include "platform/value/Value.h"

class DornHTTPResponseParser {
 public:
  enum class Framing { None, Length, Chunked, Close };
  static constexpr size_t kMaxHead = 64 * 1024;
  static constexpr size_t kMaxBody = 64 * 1024 * 1024;

  void feed(const uint8_t* bytes, size_t size);
  void feed(const platform::Data& d) { feed(d.data(), d.size()); }
  // The peer closed the connection: a body that runs until then is complete.
  void finishAtClose();

  bool headDone() const { return headDone_; }
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  int statusCode() const { return status_; }
  Framing framing() const { return framing_; }
  const platform::net::HttpHeaders& headers() const { return headers_; }
  const platform::Data& body() const { return body_; }

  // A whole chunked body decoded; nothing when it is malformed or incomplete.
  static std::optional<platform::Data> decodeChunked(const uint8_t* bytes, size_t size);

 private:
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Close, Done, Failed };

  void parseHead();
  // Pulls one CRLF-terminated line out of line_ buffering; false when more bytes are needed.
  bool takeLine(const uint8_t*& p, const uint8_t* end, std::string& out, size_t limit);

  State state_ = State::Head;
  bool headDone_ = false;
  int status_ = 0;
  Framing framing_ = Framing::None;
  platform::net::HttpHeaders headers_;
  platform::Data body_;
  std::string head_;
  std::string line_;
  uint64_t remaining_ = 0;
};
