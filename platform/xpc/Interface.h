// The description of a remote protocol: its methods by selector, how many arguments each takes and
// of which kinds, and whether it has a reply block. Each service declares its interfaces in one
// header that both ends include, so a call and its handling agree on every method.
//
// Incoming calls are checked against the exported interface before the exported object sees them:
// an unknown selector, a wrong argument count or an argument of a kind the method does not take is
// answered with an error (kReplyInvalid) and never delivered.
#pragma once

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace platform::xpc {

struct MethodSpec {
  std::string selector;
  // The kinds accepted for each argument (empty set: any kind).
  std::vector<std::set<Value::Kind>> arguments;
  bool hasReply = false;
  // What the ends promise about their code for this method: the service's handler returns at
  // once (quickHandler), the callers' reply blocks return at once (quickReplies). Returning at once
  // means waiting for nothing: no synchronous call, no lock held for long, no disk. A call (an
  // answer) so promised may run on the I/O thread that read it, as a block of the connection's
  // queue, when that queue is idle and the socket's writer has nothing waiting; else it is handed
  // to the queue as usual. An exported object may make the handler's promise for itself
  // (ExportedObject::answersAtOnce) where the method's interface does not.
  bool quickHandler = false;
  bool quickReplies = false;

  bool accepts(const Array& args) const {
    if (args.size() != arguments.size()) return false;
    for (size_t i = 0; i < args.size(); ++i)
      if (!arguments[i].empty() && !arguments[i].count(args[i].kind())) return false;
    return true;
  }
};

// The largest frame a connection takes for an interface that names no limit of its own.
inline constexpr size_t kDefaultMaxMessageSize = size_t(16) << 20;

class Interface {
 public:
  Interface() = default;
  // maxMessageSize: the largest frame either end sends or takes on a connection of this interface
  // (what its biggest message needs; a peer cannot make the other end hold more).
  Interface(std::string name, std::initializer_list<MethodSpec> methods, size_t maxMessageSize = kDefaultMaxMessageSize)
      : shared_(std::make_shared<const Shared>(Shared{std::move(name), methods, maxMessageSize})) {}
  size_t maxMessageSize() const { return shared_ ? shared_->maxMessageSize : kDefaultMaxMessageSize; }

  const std::string& name() const { return shared_ ? shared_->name : none().name; }
  const MethodSpec* find(const std::string& selector) const {
    for (auto& m : methods())
      if (m.selector == selector) return &m;
    return nullptr;
  }
  const std::vector<MethodSpec>& methods() const { return shared_ ? shared_->methods : none().methods; }
  bool empty() const { return methods().empty(); }

 private:
  // Shared by every copy: a connection copies its interfaces for each message it sends or takes.
  struct Shared {
    std::string name;
    std::vector<MethodSpec> methods;
    size_t maxMessageSize = kDefaultMaxMessageSize;
  };
  static const Shared& none() {
    static const Shared* empty = new Shared{};
    return *empty;
  }
  std::shared_ptr<const Shared> shared_;
};

// Kinds for MethodSpec::arguments. Never destroyed: connection queues may still build interfaces
// while the process exits.
inline const std::set<Value::Kind>& kStringArg = *new const std::set<Value::Kind>{Value::Kind::String};
inline const std::set<Value::Kind>& kDataArg = *new const std::set<Value::Kind>{Value::Kind::Data};
inline const std::set<Value::Kind>& kIntegerArg = *new const std::set<Value::Kind>{
    Value::Kind::Int8,  Value::Kind::Int16,  Value::Kind::Int32,  Value::Kind::Int64, Value::Kind::UInt8,
    Value::Kind::UInt16, Value::Kind::UInt32, Value::Kind::UInt64, Value::Kind::Bool};

}  // namespace platform::xpc
