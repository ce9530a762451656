/*
 * Turns response bytes into a status, headers and a body with a state machine that can be
 * interrupted at any byte. feed loops over one piece and lets the current state consume from it;
 * what is incomplete waits in head_, line_ or remaining_ for the next call. parseHead chooses the
 * state that reads the body, and the chunk states then cycle through size, data and line end until
 * a zero size leads to the trailers. Done and Failed are final.
 */
#include "components/DornComponents/HttpSocket/DornHTTPResponseParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole comma-separated parts, ignoring case: in "gzip, Chunked" the second part trims to
// "Chunked" and matches "chunked", while "xchunked" would not.
bool containsToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view part = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (platform::net::equalsIgnoringCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// Advances p past what it reads and keeps a partial line in line_, so a CR and LF split over two
// pieces still end the line. False means either that the piece ran out or that the line passed
// limit, which also sets Failed. A bare LF does not end a line.
bool DornHTTPResponseParser::takeLine(const uint8_t*& p, const uint8_t* end, std::string& out, size_t limit) {
  while (p < end) {
    char c = char(*p++);
    line_ += c;
    if (line_.size() >= 2 && line_[line_.size() - 2] == '\r' && c == '\n') {
      out = line_.substr(0, line_.size() - 2);
      line_.clear();
      return true;
    }
    if (line_.size() > limit) {
      state_ = State::Failed;
      return false;
    }
  }
  return false;
}

void DornHTTPResponseParser::feed(const uint8_t* bytes, size_t size) {
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + size;
  while (p < end) {
    switch (state_) {
      case State::Head: {
        // Look for the blank line, carrying over the last bytes of what came before.
        size_t before = head_.size();
        // Never zero here, because a head that fills up to kMaxHead + 4 without a blank line has
        // already failed. The 4 leaves space for the blank line's own bytes.
        size_t room = kMaxHead + 4 - before;
        size_t n = std::min<size_t>(size_t(end - p), room);
        head_.append(reinterpret_cast<const char*>(p), n);
        // Up to three bytes of the terminator may have come with the previous piece, so the search
        // backs up by three instead of rescanning the whole head.
        size_t from = before >= 3 ? before - 3 : 0;
        size_t pos = head_.find("\r\n\r\n", from);
        if (pos == std::string::npos) {
          if (head_.size() >= kMaxHead + 4) {
            state_ = State::Failed;
            return;
          }
          p += n;
          break;
        }
        // With 10 bytes held before and the terminator found at 8, 8 + 4 - 10 = 2 bytes of this
        // piece belong to the head; the rest is left for the next state.
        size_t used = pos + 4 - before;  // bytes of this piece that belong to the head
        p += used;
        head_.resize(pos + 4);
        parseHead();
        break;
      }
      case State::Length: {
        size_t n = size_t(std::min<uint64_t>(remaining_, uint64_t(end - p)));
        body_.insert(body_.end(), p, p + n);
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Done;
        break;
      }
      case State::ChunkSize: {
        std::string line;
        if (!takeLine(p, end, line, 1024)) break;
        // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 bytes.
        std::string_view hex = trim(std::string_view(line).substr(0, line.find(';')));
        // Fifteen hex digits are 60 bits, so stoull cannot overflow and throw.
        if (hex.empty() || hex.size() > 15 ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
          state_ = State::Failed;
          return;
        }
        uint64_t n = std::stoull(std::string(hex), nullptr, 16);
        // Written as a subtraction so that it cannot overflow; body_ never grows past kMaxBody, so
        // the difference does not wrap.
        if (n > kMaxBody - body_.size()) {
          state_ = State::Failed;
          return;
        }
        remaining_ = n;
        // ChunkData is entered only with bytes still to read, since a zero size goes to the
        // trailers.
        state_ = n == 0 ? State::Trailers : State::ChunkData;
        break;
      }
      case State::ChunkData: {
        size_t n = size_t(std::min<uint64_t>(remaining_, uint64_t(end - p)));
        body_.insert(body_.end(), p, p + n);
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::ChunkDataEnd;
        break;
      }
      case State::ChunkDataEnd: {
        std::string line;
        if (!takeLine(p, end, line, 2)) break;
        // A stray byte before the line end, as in "x\r\n", comes back as the line "x" and fails
        // here; longer junk already fails on the limit of 2.
        if (!line.empty()) {
          state_ = State::Failed;
          return;
        }
        state_ = State::ChunkSize;
        break;
      }
      case State::Trailers: {
        std::string line;
        if (!takeLine(p, end, line, 8192)) break;
        // Trailer fields are read and dropped; the empty line after them ends the response.
        if (line.empty()) state_ = State::Done;
        break;
      }
      case State::Close: {
        size_t n = std::min<size_t>(size_t(end - p), kMaxBody - body_.size());
        body_.insert(body_.end(), p, p + n);
        p += n;
        // Bytes left over mean that the body has reached kMaxBody and more has arrived.
        if (p < end) {
          state_ = State::Failed;
          return;
        }
        break;
      }
      case State::Done:
      case State::Failed:
        return;
    }
    // takeLine also returns false for a line over its limit, so the failure is picked up here
    // after the break.
    if (state_ == State::Failed) return;
  }
}

void DornHTTPResponseParser::parseHead() {
  std::string_view head(head_);
  head.remove_suffix(4);
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  if (first.find("HTTP/") == std::string_view::npos) {
    // Not a response: nothing to read further.
    headDone_ = true;
    status_ = 0;
    state_ = State::Done;
    return;
  }
  int status = 0;
  {
    // For "HTTP/1.1 404 Not Found" the rest after the first space is "404 Not Found", and its
    // first part gives 4 * 100 + 0 * 10 + 4 = 404.
    size_t sp = first.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = first.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::string_view code = rest.substr(0, rest.find(' '));
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
  }
  platform::net::HttpHeaders headers;
  // The last field has no CRLF left after remove_suffix(4), so eol becomes npos on that line and
  // the loop ends after handling it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) continue;
    headers.set(name, trim(line.substr(colon + 1)));
  }
  // Only now, because the views above point into head_. Clearing it also lets the head after an
  // interim response start empty, with state_ still Head.
  head_.clear();
  if (status >= 100 && status < 200 && status != 101) return;  // interim: the real head follows
  status_ = status;
  headers_ = std::move(headers);
  headDone_ = true;
  if (status == 0 || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    framing_ = Framing::None;
    state_ = State::Done;
    return;
  }
  if (auto* te = headers_.find("Transfer-Encoding"); te && containsToken(*te, "chunked")) {
    framing_ = Framing::Chunked;
    state_ = State::ChunkSize;
    return;
  }
  if (auto* cl = headers_.find("Content-Length")) {
    std::string_view v = trim(*cl);
    // At most 15 digits keeps stoull in range; the size limit is checked on the number afterwards.
    if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      state_ = State::Failed;
      return;
    }
    remaining_ = std::stoull(std::string(v));
    if (remaining_ > kMaxBody) {
      state_ = State::Failed;
      return;
    }
    framing_ = Framing::Length;
    state_ = remaining_ == 0 ? State::Done : State::Length;
    return;
  }
  framing_ = Framing::Close;
  state_ = State::Close;
}

void DornHTTPResponseParser::finishAtClose() {
  // In the other states the close changes nothing, so a body cut short of its length or last chunk
  // never counts as done.
  if (state_ == State::Close) state_ = State::Done;
}

std::optional<platform::Data> DornHTTPResponseParser::decodeChunked(const uint8_t* bytes, size_t size) {
  // Starts a fresh parser past the head. "5\r\nhello\r\n0\r\n\r\n" gives "hello"; without the
  // final empty line the parser is still in Trailers and the result is nothing.
  DornHTTPResponseParser p;
  p.headDone_ = true;
  p.framing_ = Framing::Chunked;
  p.state_ = State::ChunkSize;
  p.feed(bytes, size);
  if (!p.done()) return std::nullopt;
  return std::move(p.body_);
}
