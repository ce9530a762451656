/*
 * Turns requirement text into an immutable tree of conditions and evaluates that tree against the
 * signing information of one program. Parsing is recursive descent over a single cursor, one
 * function per precedence level, and a null node carries a failure up to the caller. The parser
 * keeps the first error and its offset, which become the error returned to the caller. Evaluation
 * walks the tree with short-circuit logic and keeps no state, so one parsed requirement can be
 * evaluated any number of times.
 */
#include "platform/codesign/Requirement.h"

#include <cctype>
#include <cstdlib>

namespace platform::codesign {

// One condition or operator. And and Or use both children, Not uses left alone with right null,
// and the leaf conditions use neither. slot and name matter only to SubjectEquals and FieldExists;
// value only to Identifier and SubjectEquals.
struct Requirement::Node {
  enum class Op { And, Or, Not, AnchorVendor, AnchorTrusted, Identifier, SubjectEquals, FieldExists } op;
  std::shared_ptr<const Node> left, right;
  int slot = 0;  // certificate index: >= 0 from the leaf, < 0 from the anchor (-1 = anchor)
  std::string name;   // subject field or OID
  std::string value;  // compared value
};

namespace {

using Node = Requirement::Node;
using NodeRef = std::shared_ptr<const Node>;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  NodeRef parseAll() {
    NodeRef n = parseOr();
    skipSpace();
    if (n && pos_ != s_.size()) fail("unexpected text");
    // The node alone does not prove success: an unterminated comment after a complete expression
    // records an error while n is still set.
    return error_.empty() ? n : nullptr;
  }
  const std::string& error() const { return error_; }
  size_t errorPos() const { return errorPos_; }

 private:
  void fail(const char* what) {
    // The first error wins, so a later failure on the way out cannot replace the message or move
    // the offset away from where parsing went wrong.
    if (error_.empty()) {
      error_ = what;
      errorPos_ = pos_;
    }
  }

  void skipSpace() {
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // At the end of the text pos_ equals size(), which compare still accepts; a larger pos_
      // would throw, so no step may move the cursor past the end.
      if (s_.compare(pos_, 2, "/*") == 0) {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail("unterminated comment");
          pos_ = s_.size();
          return;
        }
        pos_ = end + 2;
        continue;
      }
      return;
    }
  }

  // A bare word: letters, digits and . - _ (identifiers such as com.example.app).
  std::string word() {
    // Yields an empty string, with only blanks and comments skipped, when no word character
    // follows; callers decide whether that is an error.
    skipSpace();
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') ++pos_;
      else break;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // Compares a whole word and puts the cursor back, so "order" is not taken for "or".
  bool peekWord(std::string_view w) {
    size_t save = pos_;
    std::string got = word();
    pos_ = save;
    return got == w;
  }

  // Blanks and comments stay skipped even when the answer is false.
  bool accept(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A quoted string (with \" and \\ escapes) or a bare word.
  bool stringValue(std::string& out) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      out.clear();
      while (pos_ < s_.size() && s_[pos_] != '"') {
        // A backslash makes the next character literal, whichever it is, so an escaped quote does
        // not end the string.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        out += s_[pos_++];
      }
      if (pos_ >= s_.size()) {
        fail("unterminated string");
        return false;
      }
      ++pos_;
      return true;
    }
    out = word();
    // An empty value is possible only in quotes; a bare word must have at least one character.
    if (out.empty()) {
      fail("expected a value");
      return false;
    }
    return true;
  }

  NodeRef binary(Node::Op op, NodeRef l, NodeRef r) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Builds to the left: "a or b or c" becomes Or(Or(a, b), c). A missing right operand fails the
  // whole expression rather than dropping the operator.
  NodeRef parseOr() {
    NodeRef l = parseAnd();
    while (l && peekWord("or")) {
      word();
      NodeRef r = parseAnd();
      if (!r) return nullptr;
      l = binary(Node::Op::Or, l, r);
    }
    return l;
  }

  NodeRef parseAnd() {
    NodeRef l = parseUnary();
    while (l && peekWord("and")) {
      word();
      NodeRef r = parseUnary();
      if (!r) return nullptr;
      l = binary(Node::Op::And, l, r);
    }
    return l;
  }

  NodeRef parseUnary() {
    // Each '!' and each '(' passes through here once more, so this bounds the parser's recursion
    // on nested input. The count drops again on the normal way out, so it measures depth, not the
    // number of conditions.
    if (++depth_ > 64) {
      fail("nesting too deep");
      return nullptr;
    }
    NodeRef n;
    if (accept('!')) {
      // Recursing here rather than into parseOr makes '!' bind tightest: "! a and b" is
      // And(Not(a), b).
      NodeRef inner = parseUnary();
      if (inner) n = binary(Node::Op::Not, inner, nullptr);
    } else if (accept('(')) {
      n = parseOr();
      if (n && !accept(')')) {
        fail("expected ')'");
        n = nullptr;
      }
    } else {
      n = parsePrimary();
    }
    --depth_;
    return n;
  }

  NodeRef parsePrimary() {
    auto n = std::make_shared<Node>();
    size_t start = pos_;
    std::string w = word();
    if (w == "anchor") {
      std::string kind = word();
      if (kind == "apple") {
        // The optional second word is consumed without effect: both spellings give the same node.
        if (peekWord("generic")) word();
        n->op = Node::Op::AnchorVendor;
      } else if (kind == "trusted") {
        n->op = Node::Op::AnchorTrusted;
      } else {
        pos_ = start;
        fail("unknown anchor");
        return nullptr;
      }
      return n;
    }
    if (w == "identifier") {
      n->op = Node::Op::Identifier;
      accept('=');
      if (!stringValue(n->value)) return nullptr;
      return n;
    }
    if (w == "certificate" || w == "cert") {
      skipSpace();
      std::string slot;
      // Taking the minus sign separately lets blanks stand between it and the number.
      if (accept('-')) slot = "-";
      slot += word();
      if (slot == "leaf") n->slot = 0;
      else if (slot == "root" || slot == "anchor") n->slot = -1;
      else {
        char* end = nullptr;
        long v = std::strtol(slot.c_str(), &end, 10);
        // The empty test is needed because strtol gives 0 with *end at the terminator for "",
        // which would mean the leaf. *end rejects trailing text such as "3x", and an overflowing
        // number saturates and falls outside -16..16.
        if (slot.empty() || slot == "-" || *end || v > 16 || v < -16) {
          fail("bad certificate slot");
          return nullptr;
        }
        n->slot = int(v);
      }
      if (!accept('[')) {
        fail("expected '['");
        return nullptr;
      }
      std::string key = word();
      if (!accept(']')) {
        fail("expected ']'");
        return nullptr;
      }
      // word() accepts dots, so "subject.CN" arrives as one key and substr(8) leaves "CN". The
      // size test refuses a prefix with no name after it.
      if (key.rfind("subject.", 0) == 0 && key.size() > 8) {
        n->op = Node::Op::SubjectEquals;
        n->name = key.substr(8);
        if (!accept('=')) {
          fail("expected '='");
          return nullptr;
        }
        if (!stringValue(n->value)) return nullptr;
        return n;
      }
      if (key.rfind("field.", 0) == 0 && key.size() > 6) {
        n->op = Node::Op::FieldExists;
        n->name = key.substr(6);
        if (peekWord("exists")) word();
        return n;
      }
      fail("unknown certificate field");
      return nullptr;
    }
    pos_ = start;
    fail("expected a condition");
    return nullptr;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  size_t errorPos_ = 0;
};

const CertificateInfo* certAt(const SigningInfo& info, int slot) {
  if (info.chain.empty()) return nullptr;
  if (slot >= 0) return size_t(slot) < info.chain.size() ? &info.chain[size_t(slot)] : nullptr;
  // Counting from the anchor only makes sense when the chain reached one.
  if (info.anchor == AnchorKind::None) return nullptr;
  // With a chain of three, slot -1 gives index 2, slot -3 gives index 0 and slot -4 gives null.
  size_t back = size_t(-slot);
  return back <= info.chain.size() ? &info.chain[info.chain.size() - back] : nullptr;
}

// A certificate that is not there makes its condition false, and therefore the negation of that
// condition true.
bool evaluate(const Node& n, const SigningInfo& info) {
  switch (n.op) {
    case Node::Op::And:
      return evaluate(*n.left, info) && evaluate(*n.right, info);
    case Node::Op::Or:
      return evaluate(*n.left, info) || evaluate(*n.right, info);
    case Node::Op::Not:
      return !evaluate(*n.left, info);
    case Node::Op::AnchorVendor:
      return info.anchor == AnchorKind::Vendor;
    case Node::Op::AnchorTrusted:
      return info.anchor != AnchorKind::None;
    case Node::Op::Identifier:
      // A program without an identifier matches no identifier condition, not even one that
      // compares with "".
      return !info.identifier.empty() && info.identifier == n.value;
    case Node::Op::SubjectEquals: {
      auto c = certAt(info, n.slot);
      // Presence is asked first, so comparing with "" does not depend on what subjectField gives
      // for an absent field.
      return c && c->hasSubjectField(n.name) && c->subjectField(n.name) == n.value;
    }
    case Node::Op::FieldExists: {
      auto c = certAt(info, n.slot);
      return c && c->extensionOids.count(n.name) > 0;
    }
  }
  return false;
}

}  // namespace

Result<Requirement> Requirement::parse(std::string_view text) {
  Parser p(text);
  NodeRef root = p.parseAll();
  if (!root) {
    // For "identifier a b" this reads "invalid requirement at offset 13: unexpected text".
    return Error::withDescription(kCodeSignErrorDomain, errSecCSReqInvalid,
                                  "invalid requirement at offset " + std::to_string(p.errorPos()) + ": " +
                                      (p.error().empty() ? "empty requirement" : p.error()));
  }
  Requirement r;
  // The parser only views text, but the nodes and text_ own their strings, so the caller's buffer
  // may go away after this returns.
  r.text_ = std::string(text);
  r.root_ = std::move(root);
  return r;
}

// A default-constructed requirement has no tree and is satisfied by nothing.
bool Requirement::isSatisfiedBy(const SigningInfo& info) const { return root_ && evaluate(*root_, info); }

}  // namespace platform::codesign
