/*
 * A small backtracking regular expression matcher for tests. Parser turns the pattern into a tree
 * of Nodes, and Matcher walks that tree over the text, with each step handed a continuation that
 * stands for the rest of the pattern. A step that succeeds calls its continuation; when that
 * returns false, the step tries its next option, which is how backtracking happens without an
 * explicit stack. run joins the two and serves both the whole-text and the search form. A
 * malformed pattern throws std::invalid_argument before any matching starts.
 */
#include "platform/testing/Pattern.h"

#include <bitset>
#include <functional>
#include <memory>
#include <stdexcept>

namespace platform::testing {
namespace {

struct Node;
using Sequence = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum Kind { Char, Class, Group, Start, End } kind = Char;
  std::bitset<256> set;            // Class: the characters it takes (Char is a class of one)
  int group = 0;                   // Group: its number, 0 for a non-capturing top level
  std::vector<Sequence> choices;   // Group: the alternatives
  // Once parsed, max is either -1 or at least min; quantifier rejects the rest.
  int min = 1, max = 1;            // how many times (max -1: no bound)
};

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::unique_ptr<Node> parse(int& groups) {
    auto top = alternatives(0);
    if (i_ != p_.size()) fail("unbalanced ')'");
    groups = groups_;
    return top;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("pattern \"") + std::string(p_) + "\": " + what);
  }
  bool more() const { return i_ < p_.size(); }
  char peek() const { return p_[i_]; }

  // Reads alternatives up to a ')' or the end of the pattern and consumes neither. The caller
  // decides which of the two is an error: parse wants the end, atom wants the ')'. An empty
  // alternative is allowed and matches the empty string, as in "a|".
  std::unique_ptr<Node> alternatives(int number) {
    auto g = std::make_unique<Node>();
    g->kind = Node::Group;
    g->group = number;
    g->choices.emplace_back();
    while (more() && peek() != ')') {
      if (peek() == '|') {
        ++i_;
        g->choices.emplace_back();
        continue;
      }
      auto atom = this->atom();
      quantifier(*atom);
      g->choices.back().push_back(std::move(atom));
    }
    return g;
  }

  // isClass tells bracket whether the escape stands for a set such as \d, which cannot begin a
  // range, or for one character, which can.
  static std::bitset<256> escapeClass(char c, bool& isClass) {
    std::bitset<256> s;
    isClass = true;
    auto range = [&](int a, int b) { for (int x = a; x <= b; ++x) s.set(size_t(x)); };
    switch (c) {
      case 'd': case 'D': range('0', '9'); break;
      case 's': case 'S': for (char x : std::string_view(" \t\n\r\f\v")) s.set(static_cast<unsigned char>(x)); break;
      case 'w': case 'W': range('0', '9'); range('a', 'z'); range('A', 'Z'); s.set('_'); break;
      case 'n': isClass = false; s.set('\n'); return s;
      case 't': isClass = false; s.set('\t'); return s;
      case 'r': isClass = false; s.set('\r'); return s;
      case 'f': isClass = false; s.set('\f'); return s;
      case 'v': isClass = false; s.set('\v'); return s;
      default: isClass = false; s.set(static_cast<unsigned char>(c)); return s;
    }
    if (c == 'D' || c == 'S' || c == 'W') s.flip();
    return s;
  }

  std::unique_ptr<Node> atom() {
    auto n = std::make_unique<Node>();
    char c = p_[i_++];
    switch (c) {
      case '(': {
        // The number is taken before the body is parsed, so groups count by their opening
        // parenthesis: in "((a)b)" the outer is 1 and the inner 2. Every parenthesis captures;
        // "(?:" fails, as its '?' has no atom before it.
        auto g = alternatives(++groups_);
        if (!more() || peek() != ')') fail("missing ')'");
        ++i_;
        return g;
      }
      case '[': n->kind = Node::Class; n->set = bracket(); return n;
      // Takes every byte, newline included.
      case '.': n->kind = Node::Class; n->set.set(); return n;
      case '^': n->kind = Node::Start; return n;
      case '$': n->kind = Node::End; return n;
      case '\\': {
        if (!more()) fail("trailing '\\'");
        bool isClass = false;
        n->kind = Node::Class;
        n->set = escapeClass(p_[i_++], isClass);
        return n;
      }
      case '*': case '+': case '?': case '{': fail("quantifier without an atom");
      default: n->kind = Node::Class; n->set.set(static_cast<unsigned char>(c)); return n;
    }
  }

  // Called just after the '['. A ']' in first place, also after '^', is an ordinary character, so
  // "[]a]" takes ']' or 'a'.
  std::bitset<256> bracket() {
    std::bitset<256> s;
    bool negate = more() && peek() == '^';
    if (negate) ++i_;
    bool first = true;
    while (more() && (peek() != ']' || first)) {
      first = false;
      unsigned char lo = static_cast<unsigned char>(p_[i_++]);
      if (lo == '\\') {
        if (!more()) fail("trailing '\\'");
        bool isClass = false;
        auto e = escapeClass(p_[i_++], isClass);
        if (isClass) {
          s |= e;
          continue;
        }
        // The escape gave a set of one; this finds that character again so that it can start a
        // range.
        for (int x = 0; x < 256; ++x)
          if (e.test(size_t(x))) lo = static_cast<unsigned char>(x);
      }
      // A '-' right before the closing ']' is literal: "[a-]" takes 'a' or '-'.
      if (i_ + 1 < p_.size() && peek() == '-' && p_[i_ + 1] != ']') {
        ++i_;
        unsigned char hi = static_cast<unsigned char>(p_[i_++]);
        if (hi == '\\') {
          if (!more()) fail("trailing '\\'");
          hi = static_cast<unsigned char>(p_[i_++]);
        }
        if (hi < lo) fail("reversed range");
        for (int x = lo; x <= hi; ++x) s.set(size_t(x));
      } else {
        s.set(lo);
      }
    }
    if (!more()) fail("missing ']'");
    ++i_;
    if (negate) s.flip();
    return s;
  }

  int number() {
    if (!more() || peek() < '0' || peek() > '9') fail("bad count");
    int v = 0;
    while (more() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (p_[i_++] - '0');
      // Checked after each digit, so v stays small enough that the next step cannot overflow an
      // int.
      if (v > 100000) fail("count too large");
    }
    return v;
  }

  void quantifier(Node& n) {
    if (!more()) return;
    char c = peek();
    if (c != '*' && c != '+' && c != '?' && c != '{') return;
    if (n.kind == Node::Start || n.kind == Node::End) fail("quantified anchor");
    ++i_;
    if (c == '*') n.min = 0, n.max = -1;
    else if (c == '+') n.min = 1, n.max = -1;
    else if (c == '?') n.min = 0, n.max = 1;
    else {
      n.min = number();
      n.max = n.min;
      if (more() && peek() == ',') {
        ++i_;
        // "{2,}" leaves max unbounded, "{2,5}" reads a second count, and "{,5}" has already failed
        // in number() for its missing minimum.
        n.max = (more() && peek() == '}') ? -1 : number();
      }
      if (!more() || peek() != '}') fail("missing '}'");
      ++i_;
      if (n.max != -1 && n.max < n.min) fail("reversed count");
    }
  }

  std::string_view p_;
  size_t i_ = 0;
  int groups_ = 0;
};

class Matcher {
 public:
  // A start of npos marks a group that has not taken part. Slot 0 belongs to the top level and is
  // not written; run works out the whole match itself.
  Matcher(std::string_view text, int groups) : t_(text), caps_(size_t(groups) + 1, {std::string_view::npos, 0}) {}

  using Cont = std::function<bool(size_t)>;

  // Matches nodes[i..] of a sequence at pos, then the continuation.
  bool sequence(const Sequence& seq, size_t i, size_t pos, const Cont& k) {
    if (i == seq.size()) return k(pos);
    const Node& n = *seq[i];
    return repeat(n, 0, pos, [&](size_t p) { return sequence(seq, i + 1, p, k); });
  }

  // n matched `done` times so far; greedy: one more first, then stop.
  bool repeat(const Node& n, int done, size_t pos, const Cont& k) {
    if (n.max == -1 || done < n.max) {
      bool tried = once(n, pos, [&](size_t p) {
        // Empty passes are still accepted below the minimum, so "(a?){2}" matches an empty text by
        // two empty passes.
        if (p == pos && done >= n.min) return false;  // an empty pass would loop for ever
        return repeat(n, done + 1, p, k);
      });
      if (tried) return true;
    }
    return done >= n.min && k(pos);
  }

  bool once(const Node& n, size_t pos, const Cont& k) {
    switch (n.kind) {
      case Node::Char:
      case Node::Class:
        return pos < t_.size() && n.set.test(static_cast<unsigned char>(t_[pos])) && k(pos + 1);
      case Node::Start: return pos == 0 && k(pos);
      case Node::End: return pos == t_.size() && k(pos);
      case Node::Group:
        for (const Sequence& s : n.choices) {
          auto saved = caps_[size_t(n.group)];
          bool ok = sequence(s, 0, pos, [&](size_t p) {
            auto inner = caps_[size_t(n.group)];
            // Recorded before the rest is tried, so a repeated group keeps its last pass: "(a|b)+"
            // on "ab" captures "b". If the rest fails, the earlier value is put back, so a
            // rejected attempt leaves no trace.
            if (n.group) caps_[size_t(n.group)] = {pos, p - pos};
            if (k(p)) return true;
            caps_[size_t(n.group)] = inner;
            return false;
          });
          if (ok) return true;
          caps_[size_t(n.group)] = saved;
        }
        return false;
    }
    return false;
  }

  std::vector<std::pair<size_t, size_t>>& captures() { return caps_; }

 private:
  std::string_view t_;
  std::vector<std::pair<size_t, size_t>> caps_;
};

bool run(std::string_view text, std::string_view pattern, std::vector<std::string>* groups, bool whole) {
  int count = 0;
  auto top = Parser(pattern).parse(count);
  // start may equal text.size(), so a pattern that can match nothing, such as "$", is also tried
  // at the very end. Each start gets a new Matcher and with it clean captures.
  for (size_t start = 0; start <= text.size(); ++start) {
    Matcher m(text, count);
    size_t end = 0;
    bool ok = m.once(*top, start, [&](size_t p) {
      // Refusing here, rather than checking afterwards, makes the matcher go on to other options:
      // "a|ab" against "ab" first ends at 1, is refused, and then succeeds with the second
      // alternative.
      if (whole && p != text.size()) return false;
      end = p;
      return true;
    });
    if (ok) {
      if (groups) {
        groups->assign(1, std::string(text.substr(start, end - start)));
        for (size_t g = 1; g < m.captures().size(); ++g) {
          auto [at, len] = m.captures()[g];
          // A group that took no part is reported as an empty string, the same as one that matched
          // nothing.
          groups->push_back(at == std::string_view::npos ? std::string() : std::string(text.substr(at, len)));
        }
      }
      return true;
    }
    // A whole match can only begin at 0. When no match is found, groups is left as the caller
    // passed it.
    if (whole) break;
  }
  return false;
}

}  // namespace

bool fullMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  return run(text, pattern, groups, true);
}

// Finds the leftmost start that matches; at that start, the order of alternatives and greedy
// repeats decide the end, not the greatest length.
bool findMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  return run(text, pattern, groups, false);
}

}  // namespace platform::testing
