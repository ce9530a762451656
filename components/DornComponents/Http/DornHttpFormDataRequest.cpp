/*
 * Builds a multipart/form-data body from the collected parts and sends it as a POST through the
 * base request. addData fills postData_, and both starts run prepareBody before they hand over to
 * the base class, so parts have to be added before the start. Header and body must carry the same
 * boundary, which is why prepareBody makes it once and gives it to both.
 */
#include "components/DornComponents/Http/DornHttpFormDataRequest.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>

#include "platform/clock/Clock.h"

namespace {

// A new random UUID in its usual upper-case text form.
std::string newUuidString() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
  // asks for the rest until all 16 are there.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF on the next line.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// A quoted form field value: what would end the quotes or the header line is percent-encoded.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

void append(platform::Data& d, std::string_view s) { d.insert(d.end(), s.begin(), s.end()); }

}  // namespace

std::shared_ptr<DornHttpFormDataRequest> DornHttpFormDataRequest::requestWithURL(Url url) {
  return std::make_shared<DornHttpFormDataRequest>(std::move(url));
}

void DornHttpFormDataRequest::addData(const Data& data, const std::string& fileName, const std::string& contentType,
                                      const std::string& key) {
  if (data.empty()) return;
  Part p;
  p.key = key.empty() ? "file" : key;
  p.contentType = contentType.empty() ? "application/octet-stream" : contentType;
  if (fileName.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock::wallNow().time_since_epoch()).count();
    p.fileName = std::to_string(ms);
  } else {
    p.fileName = fileName;
  }
  p.data = data;
  postData_.push_back(std::move(p));
}

platform::Data DornHttpFormDataRequest::buildBody(const std::string& boundary) const {
  Data body;
  for (auto& p : postData_) {
    // The leading CR LF belongs to the boundary and not to the bytes of the part before it, so
    // part data goes through unchanged.
    append(body, "\r\n--" + boundary + "\r\n");
    append(body, "Content-Disposition: form-data; name=" + quoted(p.key) + "; filename=" + quoted(p.fileName) + "\r\n");
    append(body, "Content-Type: " + p.contentType + "\r\n\r\n");
    body.insert(body.end(), p.data.begin(), p.data.end());
  }
  // Without parts the body is this closing line alone.
  append(body, "\r\n--" + boundary + "--\r\n");
  return body;
}

void DornHttpFormDataRequest::prepareBody() {
  setRequestMethod("POST");
  std::string boundary = "dOrnSecURe" + newUuidString();
  addRequestHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
  setPostBody(buildBody(boundary));
}

void DornHttpFormDataRequest::startAsynchronous() {
  prepareBody();
  DornHttpRequest::startAsynchronous();
}

void DornHttpFormDataRequest::startSynchronous() {
  prepareBody();
  DornHttpRequest::startSynchronous();
}
