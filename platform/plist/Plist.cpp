/*
 * Converts property lists between Value trees, bytes and files. Binary lists go straight to
 * writeBinary and readBinary, while XML passes through a libplist node tree that toNodeAt builds
 * from a Value and fromNodeAt reads back into one. decode picks the route from the leading bytes,
 * and XML must pass checkXml before libplist parses it. readFile and writeFile put file handling
 * around decode and encode, and report failures with the path and errno. Containers under
 * construction are held by NodePtr, so an error part-way frees what was built.
 */
#include "platform/plist/Plist.h"

#include "platform/fs/Fd.h"
#include "platform/plist/BinaryPlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace platform::plist {

namespace {

Error makeError(ErrorCode code, std::string text) {
  return Error::withDescription(std::string(kErrorDomain), code, std::move(text));
}

// err is passed in rather than read from errno here, because callers often close or unlink first
// and those calls can change errno. It is also kept in userInfo, so code can test the number
// without parsing the text.
Error ioError(const std::string& what, const std::string& path, int err) {
  Error e = makeError(kIO, what + " " + path + ": " + std::strerror(err));
  e.userInfo.set("errno", int64_t(err));
  e.userInfo.set("path", path);
  return e;
}

// plist_free releases a node with everything below it, so a NodePtr may hold only a root. A node
// already added to an array or dictionary belongs to that container.
struct NodeDeleter {
  void operator()(void* n) const {
    if (n) plist_free(static_cast<plist_t>(n));
  }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

constexpr uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

using detail::readBigEndian;

// A one-object binary list holding `marker` followed by `payload`, parsed by libplist. This is how
// nodes that the 2.2 API cannot build directly (exact double dates, integers above INT64_MAX) are made.
plist_t nodeFromSingleObject(uint8_t marker, const uint8_t* payload, size_t n) {
  // For an 8-byte payload the bytes are: magic at 0 to 7, marker at 8, payload at 9 to 16, the
  // one-entry offset table at 17, then the trailer, 50 bytes in all.
  std::vector<uint8_t> b(kMagic, kMagic + 8);
  b.push_back(marker);
  b.insert(b.end(), payload, payload + n);
  // The only object starts right after the 8-byte magic, so the single table entry is 8.
  uint8_t offsetTable = 8;
  size_t tableAt = b.size();
  b.push_back(offsetTable);
  uint8_t trailer[32] = {};
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // reference size
  trailer[15] = 1;  // one object
  // One byte is enough for the table's position: it is 17 for a date and 25 for a 16-byte integer.
  // A payload that pushed it past 255 would need more trailer bytes filled in.
  trailer[31] = uint8_t(tableAt);
  b.insert(b.end(), trailer, trailer + 32);
  plist_t out = nullptr;
  // out stays null when libplist rejects the bytes, and callers must check for that.
  plist_from_bin(reinterpret_cast<const char*>(b.data()), uint32_t(b.size()), &out);
  return out;
}

// Marker 0x33 is a date whose payload is 2^3 = 8 bytes, a big-endian double. Copying the bits
// keeps the fraction of a second exact.
plist_t newDate(double seconds) {
  uint64_t bits;
  std::memcpy(&bits, &seconds, 8);
  uint8_t p[8];
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(bits >> (56 - 8 * i));
  return nodeFromSingleObject(0x33, p, 8);
}

// Marker 0x14 is an integer of 2^4 = 16 bytes. The upper 8 stay zero, which keeps a value such as
// 2^63 positive; in the 8-byte form it would read as negative. Returns null if the XML fallback
// fails too.
plist_t newBigUnsigned(uint64_t v) {
  uint8_t p[16] = {};
  for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(v >> (56 - 8 * i));
  plist_t n = nodeFromSingleObject(0x14, p, 16);
  if (n) return n;
  // Fallback: the XML reader keeps large unsigned values unsigned.
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><integer>" + std::to_string(v) +
                    "</integer></plist>";
  plist_from_xml(xml.data(), uint32_t(xml.size()), &n);
  return n;
}

// The binary form of a copy of one node (used to read what the 2.2 getters lose).
std::vector<uint8_t> binaryOfCopy(plist_t node) {
  // The copy has no parent, so it becomes the top object of its own list and its marker lands at
  // offset 8, where dateSeconds and integerValue look. The result is empty when encoding fails.
  NodePtr copy(plist_copy(node));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(static_cast<plist_t>(copy.get()), &bin, &len);
  std::vector<uint8_t> out;
  if (bin) {
    out.assign(bin, bin + len);
    plist_to_bin_free(bin);
  }
  return out;
}

double dateSeconds(plist_t node) {
  std::vector<uint8_t> b = binaryOfCopy(node);
  // 17 bytes are the magic, the marker and the 8-byte double, so the read at offset 9 stays inside
  // the buffer.
  if (b.size() >= 17 && b[8] == 0x33) {
    uint64_t bits = readBigEndian(&b[9], 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // Without a date object to read, fall back to the getter, which is limited to whole
  // microseconds.
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  return sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6;
}

Value integerValue(plist_t node) {
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  // Anything up to INT64_MAX means the same signed or unsigned, so the costly copy and encoding
  // are needed only above it.
  if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return Value(int64_t(v));
  // The high bit is set: a negative integer, or an unsigned one above INT64_MAX (stored as a 16-byte
  // integer in the binary form).
  std::vector<uint8_t> b = binaryOfCopy(node);
  // Both -1 and 2^64-1 arrive here as v = 0xFFFFFFFFFFFFFFFF. Marker 0x14 (16 bytes) tells the
  // unsigned one apart; any other marker gives the signed reading, -1.
  if (b.size() > 8 && b[8] == 0x14) return Value(uint64_t(v));
  return Value(int64_t(v));
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Builds the node for v and everything below it; the caller owns the result. depth counts the
// containers around v, so with maxDepth 2 an array inside an array passes and a third level is
// refused. Scalars are not checked against the depth.
Result<plist_t> toNodeAt(const Value& v, const Limits& limits, size_t depth) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return makeError(kInvalidValue, "a property list cannot hold null");
    case K::Object:
      return makeError(kInvalidValue, "a property list cannot hold the object " + v.description());
    case K::Bool:
      return plist_new_bool(v.boolValue() ? 1 : 0);
    case K::Char: case K::Int8: case K::Int16: case K::Int32: case K::Int64:
      // The cast keeps the two's-complement bits, so -1 is stored as 2^64-1 and integerValue turns
      // it back into -1.
      return plist_new_uint(uint64_t(v.int64Value()));
    case K::UInt8: case K::UInt16: case K::UInt32: case K::UInt64: {
      uint64_t u = v.uint64Value();
      // Above INT64_MAX a plain node would be taken for a negative number, so those values take
      // the 16-byte route.
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return plist_new_uint(u);
      plist_t n = newBigUnsigned(u);
      if (!n) return makeError(kInvalidValue, "cannot store integer " + std::to_string(u));
      return n;
    }
    case K::Float: case K::Double:
      return plist_new_real(v.doubleValue());
    case K::String: {
      const std::string& s = *v.asString();
      // libplist takes a C string here, so text after a NUL would be silently cut off.
      if (hasNul(s)) return makeError(kInvalidValue, "a property-list string cannot contain NUL");
      return plist_new_string(s.c_str());
    }
    case K::Data: {
      const Data& d = *v.asData();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case K::Date: {
      plist_t n = newDate(v.asDate()->secondsSinceReferenceDate);
      if (!n) return makeError(kInvalidValue, "cannot store date");
      return n;
    }
    case K::Array: {
      if (depth >= limits.maxDepth) return makeError(kTooDeep, "value nested too deeply");
      NodePtr arr(plist_new_array());
      for (const Value& item : *v.asArray()) {
        auto child = toNodeAt(item, limits, depth + 1);
        if (!child) return child.error();
        // The array takes ownership of the child, which must not be freed separately after this.
        plist_array_append_item(static_cast<plist_t>(arr.get()), *child);
      }
      // release hands the finished tree to the caller; until then any early return frees the array
      // and the children already in it.
      return static_cast<plist_t>(arr.release());
    }
    case K::Dictionary: {
      if (depth >= limits.maxDepth) return makeError(kTooDeep, "value nested too deeply");
      NodePtr dict(plist_new_dict());
      for (const auto& [key, item] : *v.asDictionary()) {
        const std::string* k = key.asString();
        // Value dictionaries may have keys of other kinds, which a property list cannot express.
        if (!k) return makeError(kInvalidValue, "property-list keys are strings, not " + key.description());
        if (hasNul(*k)) return makeError(kInvalidValue, "a property-list key cannot contain NUL");
        auto child = toNodeAt(item, limits, depth + 1);
        if (!child) return child.error();
        plist_dict_set_item(static_cast<plist_t>(dict.get()), k->c_str(), *child);
      }
      return static_cast<plist_t>(dict.release());
    }
  }
  return makeError(kInvalidValue, "unknown value kind");
}

// Reads node without taking ownership. count is shared by the whole recursion, so maxValues limits
// the total, not each container. Containers count as values but dictionary keys do not: an array
// of three integers counts as 4.
Result<Value> fromNodeAt(plist_t node, const Limits& limits, size_t depth, size_t& count) {
  if (!node) return makeError(kMalformed, "missing property-list node");
  if (++count > limits.maxValues) return makeError(kTooLarge, "property list has too many values");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT:
      return integerValue(node);
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      // A UID comes back as a plain unsigned integer, so writing the result again gives an
      // integer, not a UID.
      return Value(uint64_t(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: case PLIST_KEY: {
      char* s = nullptr;
      if (plist_get_node_type(node) == PLIST_KEY) plist_get_key_val(node, &s);
      else plist_get_string_val(node, &s);
      Value out(std::string(s ? s : ""));
      // The getter returns an allocated copy that the caller has to free; the same holds for data
      // and dictionary keys below.
      std::free(s);
      return out;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      // With a null d the length is taken as 0, giving an empty range whatever len says.
      Data out(reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + (d ? len : 0));
      std::free(d);
      return Value(std::move(out));
    }
    case PLIST_DATE:
      return Value(Date{dateSeconds(node)});
    case PLIST_ARRAY: {
      if (depth >= limits.maxDepth) return makeError(kTooDeep, "property list nested too deeply");
      Array out;
      out.reserve(plist_array_get_size(node));
      // The iterator walks the list once; asking for item i each time starts from the front.
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      if (!it) return Value(std::move(out));
      for (;;) {
        plist_t child = nullptr;
        plist_array_next_item(node, it, &child);
        // A null child marks the end of the array. The iterator is a separate allocation, so both
        // this exit and the error return must free it.
        if (!child) break;
        auto item = fromNodeAt(child, limits, depth + 1, count);
        if (!item) {
          std::free(it);
          return item.error();
        }
        out.push_back(std::move(item.value()));
      }
      std::free(it);
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      if (depth >= limits.maxDepth) return makeError(kTooDeep, "property list nested too deeply");
      Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return Value(std::move(out));
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        auto v = fromNodeAt(item, limits, depth + 1, count);
        if (!v) {
          std::free(it);
          return v.error();
        }
        out.set(Value(std::move(k)), std::move(v.value()));
      }
      std::free(it);
      return Value(std::move(out));
    }
    default:
      return makeError(kMalformed, "unsupported property-list node");
  }
}

// Nesting of <array> and <dict> elements in an XML list (conservative: tags inside comments count).
// Also refuses NUL bytes and character references to NUL, which libplist cannot hold in a string.
Status checkXml(const char* p, size_t size, const Limits& limits) {
  if (std::memchr(p, 0, size)) return Status(makeError(kMalformed, "XML property list contains NUL"));
  size_t depth = 0;
  // Stopping one byte early makes p[i + 1] readable throughout; a lone last byte can start neither
  // a tag nor a reference.
  for (size_t i = 0; i + 1 < size; ++i) {
    if (p[i] == '&' && p[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < size && (p[j] == 'x' || p[j] == 'X');
      if (hex) ++j;
      size_t digits = 0;
      bool nonZero = false;
      while (j < size && (hex ? std::isxdigit((unsigned char)p[j]) : std::isdigit((unsigned char)p[j]))) {
        nonZero |= p[j] != '0';
        ++digits;
        ++j;
      }
      // Every digit was zero, as in &#0; or &#x00;, while &#10; has a non-zero digit and passes.
      if (digits > 0 && !nonZero) {
        return Status(makeError(kMalformed, "XML property list refers to character NUL"));
      }
      continue;
    }
    if (p[i] != '<') continue;
    bool closing = p[i + 1] == '/';
    size_t j = i + 1 + (closing ? 1 : 0);
    auto named = [&](std::string_view name) {
      if (j + name.size() > size || std::string_view(p + j, name.size()) != name) return false;
      size_t k = j + name.size();
      // A delimiter must follow the name, so an element such as <arrays> is not counted as an
      // array.
      return k < size && (p[k] == '>' || p[k] == '/' || p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r');
    };
    if (!named("array") && !named("dict")) continue;
    size_t close = std::string_view(p, size).find('>', j);
    // The last tag is unfinished, so nothing more can be counted; libplist judges the rest.
    if (close == std::string_view::npos) break;
    // <array/> opens and closes at once and leaves the depth alone.
    bool selfClosing = p[close - 1] == '/';
    if (closing) {
      // A stray closing tag must not take the unsigned depth below zero, where it would wrap to a
      // huge value.
      if (depth > 0) --depth;
    } else if (!selfClosing) {
      if (++depth > limits.maxDepth) return Status(makeError(kTooDeep, "property list nested too deeply"));
    }
  }
  return Status::success();
}

// Copies libplist's buffer into a Data and releases it with the function that matches the format.
// The node stays the caller's.
Result<Data> toBytes(plist_t node, Format format) {
  char* out = nullptr;
  uint32_t len = 0;
  if (format == Format::Binary) plist_to_bin(node, &out, &len);
  else plist_to_xml(node, &out, &len);
  if (!out) return makeError(kInvalidValue, "property list could not be encoded");
  Data d(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  if (format == Format::Binary) plist_to_bin_free(out);
  else plist_to_xml_free(out);
  return d;
}

// Gives the folder to sync after a rename: "a/b" gives "a", "/b" gives "/", and a bare "b" gives
// ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The caller owns the returned tree and must release it with plist_free.
Result<plist_t> toNode(const Value& value, const Limits& limits) { return toNodeAt(value, limits, 0); }

Result<Value> fromNode(plist_t node, const Limits& limits) {
  size_t count = 0;
  return fromNodeAt(node, limits, 0, count);
}

Result<Data> encode(const Value& value, Format format) {
  // Binary output bypasses libplist, so only XML pays for building a node tree.
  if (format == Format::Binary) return detail::writeBinary(value, Limits{});
  auto node = toNode(value);
  if (!node) return node.error();
  NodePtr owned(*node);
  return toBytes(*node, format);
}

Result<Data> encodeBinary(const Value& value) { return encode(value, Format::Binary); }

Result<std::string> encodeXml(const Value& value) {
  auto d = encode(value, Format::Xml);
  if (!d) return d.error();
  return std::string(d->begin(), d->end());
}

Result<Value> decode(const void* bytes, size_t size, const Limits& limits) {
  // libplist takes a 32-bit length, so a larger size would be truncated in the casts below even if
  // maxBytes allowed it.
  if (size > limits.maxBytes || size > std::numeric_limits<uint32_t>::max()) {
    return makeError(kTooLarge, "property list of " + std::to_string(size) + " bytes is over the limit");
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (size == 0 || !p) return makeError(kMalformed, "empty property list");
  plist_t node = nullptr;
  if (size >= 8 && std::memcmp(p, kMagic, 8) == 0) {
    return detail::readBinary(p, size, limits);
  } else {
    // The byte-order mark and white space are skipped only to find the first '<'; checkXml and
    // libplist still get the whole buffer. Binary headers other than "bplist00" also end up here
    // and are refused.
    size_t i = 0;
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
    while (i < size && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
    if (i >= size || p[i] != '<') return makeError(kMalformed, "not a property list");
    Status s = checkXml(reinterpret_cast<const char*>(p), size, limits);
    if (!s) return s.error();
    plist_from_xml(reinterpret_cast<const char*>(p), uint32_t(size), &node);
  }
  if (!node) return makeError(kMalformed, "malformed property list");
  NodePtr owned(node);
  return fromNode(node, limits);
}

Result<Value> decode(const Data& bytes, const Limits& limits) {
  return decode(bytes.data(), bytes.size(), limits);
}

Result<Value> decode(std::string_view bytes, const Limits& limits) {
  return decode(bytes.data(), bytes.size(), limits);
}

Result<Value> readFile(const std::string& path, const Limits& limits) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioError("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return ioError("cannot stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return makeError(kIO, "not a regular file: " + path);
  }
  // Refuses an oversized file before reading any of it; a file of exactly maxBytes passes.
  if (size_t(st.st_size) > limits.maxBytes) {
    ::close(fd);
    return makeError(kTooLarge, "property list file is over the size limit: " + path);
  }
  Data bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ioError("cannot read", path, err);
    }
    if (n == 0) break;
    // Checked again on what was really read, since the file can grow after fstat.
    if (bytes.size() + size_t(n) > limits.maxBytes) {
      ::close(fd);
      return makeError(kTooLarge, "property list file is over the size limit: " + path);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return decode(bytes, limits);
}

Status writeFile(const std::string& path, const Value& value, Format format, bool atomic, unsigned mode) {
  // Encoding comes before the file is touched, so a value that cannot be encoded leaves the old
  // file as it was.
  auto bytes = encode(value, format);
  if (!bytes) return bytes.error();
  struct stat st {};
  // An existing file keeps its own permission bits and the mode argument is ignored: a 0600 file
  // stays 0600 even if 0644 is passed. mode matters only for a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  if (!atomic) {
    // Writes in place. O_TRUNC empties the file before the new bytes arrive, so others can see it
    // short meanwhile. For a new file the umask also applies to mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return ioError("cannot open", path, errno);
    bool ok = fs::writeAll(fd, bytes->data(), bytes->size()) == 0 && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) return ioError("cannot write", path, err);
    return Status::success();
  }

  std::string folder = folderOf(path);
  // The temporary file sits in the same folder because rename cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  // mkostemp replaces the X's in the buffer itself, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ioError("cannot create a temporary file beside", path, errno);
  std::string tmp(name.data());
  // For failures while fd is still open. After the close below it must not be used, as it would
  // close the descriptor a second time.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(ioError(what, path, err));
  };
  // mkostemp creates the file as 0600, so the wanted mode is set explicitly; unlike open, fchmod
  // is not subject to the umask.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  if (fs::writeAll(fd, bytes->data(), bytes->size()) != 0) return fail("cannot write");
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ioError("cannot close", path, err);
  }
  // rename swaps the file in one step, so a reader opening path finds either the old contents or
  // the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ioError("cannot rename into", path, err);
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so failing to open or sync the folder does not turn the
  // result into an error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::success();
}

}  // namespace platform::plist
