/*
 * Turns values that hold live objects into archives and back, as a tree of plain values or as
 * binary property-list bytes. An object becomes a dictionary whose "$class" entry names its class,
 * followed by the fields the class writes through a Coder. Reading checks that name against the
 * caller's allowed classes, finds the class in the registry and lets it read its fields through a
 * Decoder. Coder and Decoder keep their first error, and Access turns it into a failed result once
 * the class's own code has returned.
 */
#include "platform/archive/Archive.h"

#include "platform/plist/BinaryPlist.h"

#include <cstring>
#include <limits>

namespace platform::archive {

namespace {

Error makeError(ErrorCode code, std::string text) {
  return Error::withDescription(std::string(kErrorDomain), code, std::move(text));
}

// True when the key is present, which encodeValue refuses: on reading, such a dictionary would be
// taken for an object.
bool isPlainDictionaryWithClassKey(const Dictionary& d) { return d.contains(kClassKey); }

}  // namespace

// Internal access to the coders' private state.
struct Access {
  // Builds the archived form of one value and, through itself, of all it holds. The root has depth
  // 0 and a depth equal to maxDepth still passes; the first error gives up the whole value.
  static Result<Value> encodeValue(const Value& v, const ClassRegistry& registry, size_t depth, size_t maxDepth) {
    if (depth > maxDepth) return makeError(kTooDeep, "value nested too deeply to archive");
    switch (v.kind()) {
      case Value::Kind::Null:
        // Null fields of an object do not get here, since Coder::encode leaves them out.
        return makeError(kInvalidValue, "null cannot be archived inside an array, a dictionary or as the root");
      case Value::Kind::Object:
        return encodeObject(**v.asObject(), registry, depth, maxDepth);
      case Value::Kind::Array: {
        Array out;
        out.reserve(v.asArray()->size());
        for (const Value& item : *v.asArray()) {
          auto e = encodeValue(item, registry, depth + 1, maxDepth);
          if (!e) return e.error();
          out.push_back(std::move(e.value()));
        }
        return Value(std::move(out));
      }
      case Value::Kind::Dictionary: {
        const Dictionary& d = *v.asDictionary();
        if (isPlainDictionaryWithClassKey(d)) {
          return makeError(kInvalidValue, "a plain dictionary cannot contain the key \"$class\"");
        }
        Dictionary out;
        out.reserve(d.size());
        for (const auto& [key, item] : d) {
          if (!key.isString()) return makeError(kInvalidValue, "archived dictionary keys are strings");
          auto e = encodeValue(item, registry, depth + 1, maxDepth);
          if (!e) return e.error();
          out.add(key, std::move(e.value()));  // keys of one dictionary are distinct already
        }
        return Value(std::move(out));
      }
      default:
        return v;
    }
  }

  static Result<Value> encodeObject(const Object& o, const ClassRegistry& registry, size_t depth, size_t maxDepth) {
    // The fields lie one level below their object, as decodeObject also counts them: for an object
    // at the root, a field is at depth 1 and an item of an array field at depth 2.
    Coder coder(registry, depth + 1, maxDepth);
    return encodeWith(coder, o, registry);
  }

  // The dictionary an object is written as: "$class" and its fields as the class gives them.
  static Result<Value> objectFields(const Object& o, const ClassRegistry& registry) {
    // A shallow coder stores values as they are, nested live objects included, so the depth and
    // limit of 0 are not looked at.
    Coder coder(registry, 0, 0, true);
    return encodeWith(coder, o, registry);
  }

  // The same, given to sink as the object's class writes them, with no dictionary made.
  static Status streamFields(const Object& o, const ClassRegistry& registry, plist::detail::FieldSink& sink) {
    std::string name = o.className();
    if (name.empty()) return makeError(kInvalidValue, "an archived object needs a class name");
    Coder coder(registry, 0, 0, true);
    // With a sink set, Coder::encode hands each field on and its own dictionary stays empty.
    coder.sink_ = &sink;
    // An object that archives itself is asked directly; the registry's encoder serves only classes
    // that are not Archivable.
    if (auto a = dynamic_cast<const Archivable*>(&o)) {
      // Given to the sink directly, because Coder::encode refuses this key.
      sink.field(kClassKey, Value(std::move(name)));
      a->encodeWithCoder(coder);
    } else {
      const ClassRegistry::Entry* entry = registry.find(name);
      // Looked up before anything reaches the sink, so a class without an encoder fails with
      // nothing written.
      if (!entry || !entry->encoder) return makeError(kInvalidValue, "objects of class \"" + name + "\" cannot be archived");
      sink.field(kClassKey, Value(std::move(name)));
      entry->encoder(o, coder);
    }
    // Some fields may already have gone to the sink by now; the failed status is what tells the
    // caller so.
    if (coder.error_) return *coder.error_;
    return {};
  }

  // "$class" and the fields the object's class writes through coder.
  static Result<Value> encodeWith(Coder& coder, const Object& o, const ClassRegistry& registry) {
    std::string name = o.className();
    if (name.empty()) return makeError(kInvalidValue, "an archived object needs a class name");
    // "$class" goes first into the coder's own fields, which then become the object's dictionary
    // as they are (no field can take that key).
    coder.fields_.reserve(8);
    coder.fields_.add(Value(std::string(kClassKey)), Value(std::move(name)));
    if (auto a = dynamic_cast<const Archivable*>(&o)) {
      a->encodeWithCoder(coder);
    } else {
      // The name was moved into the fields, so it is read back from the first entry. The reference
      // is not used once the encoder runs, as added fields may move the entries.
      const std::string& className = *coder.fields_.entries().front().second.asString();
      const ClassRegistry::Entry* entry = registry.find(className);
      if (!entry || !entry->encoder)
        return makeError(kInvalidValue, "objects of class \"" + className + "\" cannot be archived");
      entry->encoder(o, coder);
    }
    if (coder.error_) return *coder.error_;
    return Value(std::move(coder.fields_));
  }

  // The fields alone, without "$class", for comparing and describing objects. Nested objects are
  // encoded through the shared registry, so one it does not know makes this fail.
  static Result<Dictionary> fieldsOf(const Archivable& a) {
    Coder coder(ClassRegistry::shared(), 1, plist::Limits{}.maxDepth);
    a.encodeWithCoder(coder);
    if (coder.error_) return *coder.error_;
    return std::move(coder.fields_);
  }

  // Objects are made as the list is read, from the fields just read: no tree of the whole archive
  // is built and then read again.
  static Result<Value> decodeBinary(const uint8_t* bytes, size_t size, const AllowedClasses& allowed,
                                    const plist::Limits& limits, const ClassRegistry& registry) {
    // The flag set to true marks the values as already decoded: the reader makes inner objects
    // before the ones that hold them, so Access::decodeValue has nothing left to convert.
    Decoder::Context ctx{allowed, registry, limits.maxDepth, true, {}, {nullptr, nullptr}, 0};
    // Called for dictionaries that hold "$class", hence the find without a check. The context is
    // held by reference and outlives the read, which ends before this function returns.
    plist::detail::ObjectReader objects{kClassKey, [&ctx](const Dictionary& fields, size_t depth) {
                                          return decodeObject(fields, *fields.find(kClassKey), ctx, depth);
                                        }};
    return plist::detail::readBinary(bytes, size, limits, &objects);
  }

  static Result<Value> decodeRoot(const Value& tree, const AllowedClasses& allowed, const plist::Limits& limits,
                                  const ClassRegistry& registry) {
    Decoder::Context ctx{allowed, registry, limits.maxDepth, false, {}, {nullptr, nullptr}, 0};
    return decodeValue(tree, ctx, 0);
  }

  // Whether a collection holds nothing but scalars (numbers, strings, data, dates): such a
  // collection decodes to itself. One level only, so that no value is looked at more than twice.
  static bool holdsOnlyScalars(const Value& v) {
    auto scalar = [](const Value& x) {
      return !x.isDictionary() && !x.isArray() && !x.isObject() && !x.isNull();
    };
    if (const Dictionary* d = v.asDictionary()) {
      for (const auto& entry : *d)
        if (!scalar(entry.second)) return false;
      // A dictionary with "$class" stands for an object even when all its fields are scalars, so
      // it must not be passed on as it is.
      return !d->contains(kClassKey);
    }
    if (const Array* a = v.asArray()) {
      for (const Value& item : *a)
        if (!scalar(item)) return false;
      return true;
    }
    return false;
  }

  // A value of an archive's tree: objects decode straight from it, a collection of scalars is
  // shared with it, and only what holds objects is built anew.
  static Result<Value> decodeValue(const Value& v, const Decoder::Context& ctx, size_t depth) {
    if (ctx.decoded) return v;  // read with its objects made
    if (depth > ctx.maxDepth) return makeError(kTooDeep, "archive nested too deeply");
    switch (v.kind()) {
      case Value::Kind::Dictionary: {
        const Dictionary& d = *v.asDictionary();
        // Looked at before the shortcut for scalars: {"$class": "NSError", "code": 3} holds only
        // scalars and still has to become an object.
        if (const Value* cls = d.find(kClassKey)) return decodeObject(d, *cls, ctx, depth);
        if (holdsOnlyScalars(v)) return v;
        Dictionary out;
        out.reserve(d.size());
        for (const auto& [key, item] : d) {
          auto r = decodeValue(item, ctx, depth + 1);
          if (!r) return r.error();
          out.add(key, std::move(r.value()));
        }
        return Value(std::move(out));
      }
      case Value::Kind::Array: {
        if (holdsOnlyScalars(v)) return v;
        const Array& a = *v.asArray();
        Array out;
        out.reserve(a.size());
        for (const Value& item : a) {
          auto r = decodeValue(item, ctx, depth + 1);
          if (!r) return r.error();
          out.push_back(std::move(r.value()));
        }
        return Value(std::move(out));
      }
      case Value::Kind::Object:
        // Passed through, a live object would reach the caller without its class having been
        // checked against the allowed ones.
        return makeError(kMalformed, "an archive tree cannot hold live objects");
      case Value::Kind::Null:
        return makeError(kMalformed, "an archive cannot hold null");
      default:
        return v;
    }
  }

  // Makes one object from its fields: resolves the class, lets it read through a Decoder, then
  // looks for an error the Decoder kept.
  static Result<Value> decodeObject(const Dictionary& fields, const Value& cls, const Decoder::Context& ctx,
                                    size_t depth) {
    const std::string* name = cls.asString();
    if (!name) return makeError(kMalformed, "\"$class\" must be a class name");
    const ClassRegistry::Entry* entry = nullptr;
    // The last two classes that passed both checks are remembered for this decode, so a list of
    // like objects skips the allowed list and the registry's lock.
    for (unsigned i = 0; i < 2 && !entry; ++i)
      if (ctx.seenEntry[i] && ctx.seenClass[i] == *name) entry = static_cast<const ClassRegistry::Entry*>(ctx.seenEntry[i]);
    if (!entry) {
      // Tested before the registry is asked, so no factory or decoder of a class that is not
      // allowed ever runs.
      if (!ctx.allowed.contains(*name)) return makeError(kClassNotAllowed, "class \"" + *name + "\" is not allowed here");
      entry = ctx.registry.find(*name);
      if (!entry || (!entry->factory && !entry->decoder)) {
        return makeError(kUnknownClass, "class \"" + *name + "\" is not registered");
      }
      // The two places are filled in turn: with classes A, B and then C, C takes the place of A.
      const unsigned slot = ctx.seenNext++ % 2;
      ctx.seenClass[slot] = *name;
      ctx.seenEntry[slot] = entry;
    }
    Decoder decoder(fields, ctx, depth + 1);
    ObjectRef object;
    if (entry->factory) {
      std::shared_ptr<Archivable> made = entry->factory();
      if (!made) return makeError(kUnknownClass, "class \"" + *name + "\" could not be created");
      made->initWithCoder(decoder);
      object = std::move(made);
    } else {
      object = entry->decoder(decoder);
    }
    // initWithCoder reports nothing itself, so a bad field shows only here, and the object made
    // from default values is dropped. This comes before the null test so that the more exact error
    // wins.
    if (decoder.error_) return *decoder.error_;
    if (!object) return makeError(kMalformed, "object of class \"" + *name + "\" could not be decoded");
    return Value(std::move(object));
  }
};

// --- Archivable ------------------------------------------------------------------------------

bool Archivable::isEqual(const Object& other) const {
  // Two Archivable objects are equal when their class names and the fields they write are equal;
  // state a class does not archive plays no part.
  if (this == &other) return true;
  auto o = dynamic_cast<const Archivable*>(&other);
  if (!o || o->className() != className()) return false;
  auto mine = Access::fieldsOf(*this);
  auto theirs = Access::fieldsOf(*o);
  // If either side cannot be encoded the two count as unequal, except for an object compared with
  // itself, which returned above.
  return mine && theirs && *mine == *theirs;
}

std::string Archivable::description() const {
  auto fields = Access::fieldsOf(*this);
  // Text is still given when the fields cannot be encoded: the class name alone.
  if (!fields) return "<" + className() + ">";
  return "<" + className() + ": " + Value(std::move(fields.value())).description() + ">";
}

// --- Coder -------------------------------------------------------------------------------------

void Coder::encode(std::string_view key, Value value) {
  // After the first error further fields are ignored, so a class can write all its fields without
  // checking in between.
  if (error_) return;
  // Accepting this name would let a field replace the class name that encodeWith put into the same
  // dictionary.
  if (key == kClassKey) {
    error_ = makeError(kInvalidValue, "\"$class\" cannot be used as a field name");
    return;
  }
  // A null is left out, not stored; the reader then finds no such field and gets the default.
  if (value.isNull()) return;
  if (sink_) {
    sink_->field(key, std::move(value));
    return;
  }
  if (shallow_) {
    // A key written twice keeps its first place and takes the later value.
    if (Value* existing = fields_.mutableValue(key)) *existing = std::move(value);
    else fields_.add(Value(std::string(key)), std::move(value));
    return;
  }
  auto e = Access::encodeValue(value, registry_, depth_, maxDepth_);
  if (!e) {
    error_ = e.error();
    return;
  }
  if (Value* existing = fields_.mutableValue(key)) *existing = std::move(e.value());
  else fields_.add(Value(std::string(key)), std::move(e.value()));
}

// --- Decoder -----------------------------------------------------------------------------------

bool Decoder::containsValue(std::string_view key) const { return key != kClassKey && fields_.contains(key); }

void Decoder::fail(std::string reason) {
  // The first failure is kept, since it is the cause; later ones may only follow from it.
  if (!error_) error_ = makeError(kBadField, std::move(reason));
}

void Decoder::badField(std::string_view key, const char* expected) {
  fail("field \"" + std::string(key) + "\" is not " + expected);
}

// Finds a field and checks its kind for the typed readers. An absent field gives null without an
// error, so readers return a default; a field of the wrong kind gives null and records an error
// that fails the whole object.
const Value* Decoder::raw(std::string_view key, bool (*accept)(const Value&), const char* expected) {
  if (error_ || key == kClassKey) return nullptr;
  const Value* v = fields_.find(key);
  if (!v) return nullptr;
  if (!accept(*v)) {
    badField(key, expected);
    return nullptr;
  }
  return v;
}

Value Decoder::decodeValue(std::string_view key) {
  const Value* v = raw(key, [](const Value&) { return true; }, "");
  if (!v) return Value();
  auto r = Access::decodeValue(*v, ctx_, depth_);
  if (!r) {
    // A nested object's error becomes this decoder's own and so climbs to the root.
    if (!error_) error_ = r.error();
    return Value();
  }
  return std::move(r.value());
}

bool Decoder::decodeBool(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.isInteger(); }, "a boolean");
  return v && v->boolValue();
}

int64_t Decoder::decodeInt64(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.asInt64().has_value(); }, "a signed 64-bit integer");
  return v ? *v->asInt64() : 0;
}

int32_t Decoder::decodeInt32(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) {
    auto i = x.asInt64();
    // The range is checked before the narrowing: 2147483648 is an error here, not a wrapped
    // negative number.
    return i && *i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max();
  }, "a signed 32-bit integer");
  return v ? int32_t(*v->asInt64()) : 0;
}

uint64_t Decoder::decodeUInt64(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.asUInt64().has_value(); }, "an unsigned integer");
  return v ? *v->asUInt64() : 0;
}

uint32_t Decoder::decodeUInt32(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) {
    auto u = x.asUInt64();
    // Likewise 4294967296 is refused, where a bare conversion would give 0.
    return u && *u <= std::numeric_limits<uint32_t>::max();
  }, "an unsigned 32-bit integer");
  return v ? uint32_t(*v->asUInt64()) : 0;
}

double Decoder::decodeDouble(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.isNumber(); }, "a number");
  return v ? v->doubleValue() : 0.0;
}

float Decoder::decodeFloat(std::string_view key) { return float(decodeDouble(key)); }

std::string Decoder::decodeString(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.isString(); }, "a string");
  return v ? *v->asString() : std::string();
}

Data Decoder::decodeData(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.isData(); }, "data");
  return v ? *v->asData() : Data();
}

std::optional<Date> Decoder::decodeDate(std::string_view key) {
  const Value* v = raw(key, [](const Value& x) { return x.isDate(); }, "a date");
  if (!v) return std::nullopt;
  return *v->asDate();
}

Array Decoder::decodeArray(std::string_view key) {
  // The kind is checked first, then decodeValue converts the items. If one of them fails, the
  // value is null and an empty array is returned with the error kept.
  if (!raw(key, [](const Value& x) { return x.isArray(); }, "an array")) return {};
  Value v = decodeValue(key);
  Array* a = v.mutableArray();  // taken over when the decode made it, copied when shared with the tree
  return a ? std::move(*a) : Array();
}

Dictionary Decoder::decodeDictionary(std::string_view key) {
  // A dictionary with "$class" is an archived object and is refused, so that its raw fields are
  // not read as plain data.
  const Value* r = raw(key, [](const Value& x) { return x.isDictionary() && !x.asDictionary()->contains(kClassKey); },
                       "a dictionary");
  if (!r) return {};
  Value v = decodeValue(key);
  Dictionary* d = v.mutableDictionary();
  return d ? std::move(*d) : Dictionary();
}

// --- registry ------------------------------------------------------------------------------------

ClassRegistry& ClassRegistry::shared() {
  // Made once, on first use, and never destroyed, so it can still be used while other static
  // objects are being destroyed.
  static ClassRegistry* registry = [] {
    auto* r = new ClassRegistry;
    r->registerCodec(
        "NSError",
        [](const Object& o, Coder& c) {
          // The codec is chosen by class name alone, so the cast holds only while ErrorObject is
          // the one class that calls itself "NSError".
          const Error& e = static_cast<const ErrorObject&>(o).error;
          c.encode("domain", e.domain);
          c.encode("code", e.code);
          // An empty dictionary is not written; decodeDictionary returns an empty one for the
          // absent field, so the error comes back equal.
          if (!e.userInfo.empty()) c.encode("userInfo", e.userInfo);
        },
        [](Decoder& d) -> ObjectRef {
          Error e(d.decodeString("domain"), d.decodeInt64("code"), d.decodeDictionary("userInfo"));
          return std::make_shared<ErrorObject>(std::move(e));
        });
    return r;
  }();
  return *registry;
}

void ClassRegistry::registerClass(const std::string& name, Factory factory) {
  std::lock_guard lock(mutex_);
  // Registering a name again replaces the whole entry, so a class has either a factory or a codec,
  // whichever came last.
  entries_[name] = Entry{std::move(factory), nullptr, nullptr};
}

void ClassRegistry::registerCodec(const std::string& name, FieldEncoder encoder, FieldDecoder decoder) {
  std::lock_guard lock(mutex_);
  entries_[name] = Entry{nullptr, std::move(encoder), std::move(decoder)};
}

bool ClassRegistry::isRegistered(std::string_view name) const { return find(name) != nullptr; }

const ClassRegistry::Entry* ClassRegistry::find(std::string_view name) const {
  // The lock covers the search only, and callers use the returned entry after it is released. A
  // name therefore has to be registered before archives with it are read or written, and not
  // replaced meanwhile.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// --- entry points ----------------------------------------------------------------------------

Result<Value> encodeTree(const Value& value, const plist::Limits& limits, const ClassRegistry& registry) {
  // Of the limits only maxDepth is used here, as no bytes are written.
  return Access::encodeValue(value, registry, 0, limits.maxDepth);
}

Result<Data> encode(const Value& value, const ClassRegistry& registry) {
  // Written straight from the objects: no tree of the archive is built first.
  plist::detail::ObjectWriter objects{
      [&registry](const Object& o) { return Access::objectFields(o, registry); }, kClassKey,
      [&registry](const Object& o, plist::detail::FieldSink& sink) { return Access::streamFields(o, registry, sink); }};
  auto bytes = plist::detail::writeBinary(value, plist::Limits{}, &objects);
  if (bytes) return bytes;
  const Error& e = bytes.error();
  // Errors raised by an object's own encoding already belong to this domain and pass unchanged.
  // The property-list writer's are translated, and a code other than too deep or too large becomes
  // kInvalidValue.
  if (e.domain == kErrorDomain) return e;
  ErrorCode code = e.code == plist::kTooDeep ? kTooDeep : e.code == plist::kTooLarge ? kTooLarge : kInvalidValue;
  return makeError(code, e.localizedDescription());
}

Result<Value> decodeTree(const Value& tree, const AllowedClasses& allowed, const plist::Limits& limits,
                         const ClassRegistry& registry) {
  // The tree is in memory already, so maxDepth is the one limit that applies.
  return Access::decodeRoot(tree, allowed, limits, registry);
}

Result<Value> decode(const void* bytes, size_t size, const AllowedClasses& allowed, const plist::Limits& limits,
                     const ClassRegistry& registry) {
  // The size is tested against the caller's limit before any byte is looked at.
  if (size > limits.maxBytes) return makeError(kTooLarge, "archive of " + std::to_string(size) + " bytes is over the limit");
  // The length test comes first so that memcmp never reads past a shorter input; empty input ends
  // here too.
  if (size < 8 || std::memcmp(bytes, "bplist00", 8) != 0) return makeError(kMalformed, "not an archive");
  // Holds even when the caller's limit is higher: 4294967295 bytes is the most that is read.
  if (size > std::numeric_limits<uint32_t>::max()) return makeError(kTooLarge, "archive of " + std::to_string(size) + " bytes is over the limit");
  auto decoded = Access::decodeBinary(static_cast<const uint8_t*>(bytes), size, allowed, limits, registry);
  if (!decoded) {
    const Error& e = decoded.error();
    if (e.domain == kErrorDomain) return e;  // an object's own
    // Reader errors other than the two about size and depth mean that the bytes are not a sound
    // archive.
    ErrorCode code = e.code == plist::kTooLarge ? kTooLarge : e.code == plist::kTooDeep ? kTooDeep : kMalformed;
    return makeError(code, e.localizedDescription());
  }
  return decoded;
}

Result<Value> decode(const Data& bytes, const AllowedClasses& allowed, const plist::Limits& limits,
                     const ClassRegistry& registry) {
  return decode(bytes.data(), bytes.size(), allowed, limits, registry);
}

}  // namespace platform::archive
