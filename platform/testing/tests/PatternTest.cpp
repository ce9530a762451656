/*
 * Pins down the matcher's behaviour from outside, through fullMatch and findMatch. One table
 * covers whole-text matching, a second test covers searching and the captured groups, and the last
 * one feeds in malformed patterns that must throw.
 */
#include "platform/testing/Pattern.h"

#include <gtest/gtest.h>

#include <stdexcept>

using platform::testing::fullMatch;
using platform::testing::findMatch;

TEST(Pattern, WholeTextMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Several rows come in pairs that differ in one detail, such as 16 hex digits against 15.
  // "(a*)*b" repeats a group that can match nothing, so the matcher must not loop on empty rounds.
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"^0x[0-9a-f]{16}$", "0x00007f12aabbccdd", true},
      {"^0x[0-9a-f]{16}$", "0x00007f12aabbccd", false},
      {"^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$", "0123ABCD-0000-1111-2222-0123456789AB", true},
      {"^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$", "0123ABCD-0000-1111-0123456789AB", false},
      {"^[0-9]+\\s+\\S+\\s+0x[0-9a-f]{16} .+ \\+ [0-9]+$", "3   app   0x0000000000401000 main + 12", true},
      {"^[0-9]+\\s+\\S+\\s+0x[0-9a-f]{16} .+ \\+ [0-9]+$", "3 app 0x0000000000401000 main+12", false},
      {R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d event (\d+)$)", "12-16 10:01:02.345 event 17", true},
      {R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d event (\d+)$)", "12-16 10:01:02,345 event 17", false},
      {"a*b", "b", true},
      {"a*b", "aaab", true},
      {"(ab|a)c", "abc", true},
      {"(ab|a)c", "ac", true},
      {"x?y{2,3}z", "yyyz", true},
      {"x?y{2,3}z", "yz", false},
      {"x?y{2,}z", "xyyyyyz", true},
      {"[^ ]+ [a-c\\d]", "word 7", true},
      {"[^ ]+ [a-c\\d]", "word z", false},
      {"a.c", "a\nc", true},
      {"^\\n {3}x\\t[\\n]$", "\n   x\t\n", true},
      {"^\\n {3}x$", "n   x", false},
      {"(a*)*b", "aaaab", true},
      {"", "", true},
      {"a|", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(fullMatch(c.text, c.pattern), c.match) << c.pattern << " / " << c.text;
}

TEST(Pattern, SearchFindsTheLeftmostMatchAndItsGroups) {
  std::vector<std::string> g;
  ASSERT_TRUE(findMatch("note\n    Build ID: 4f2a9c\nmore", "Build ID: ([0-9a-f]+)", &g));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], "Build ID: 4f2a9c");
  EXPECT_EQ(g[1], "4f2a9c");
  EXPECT_FALSE(findMatch("Build ID: XYZ", "Build ID: ([0-9a-f]+)"));
  // "k=1" is tried first but a space follows it where "$" needs the end, so the search moves on to
  // "k=22".
  ASSERT_TRUE(findMatch("k=1 k=22", "k=(\\d+)$", &g));
  EXPECT_EQ(g[1], "22");
  // g still holds "22" from the search before; a group that takes no part must be reset to "".
  ASSERT_TRUE(fullMatch("ab", "(x)?(ab)", &g));
  EXPECT_EQ(g[1], "");
  EXPECT_EQ(g[2], "ab");
  EXPECT_TRUE(findMatch("anything", ""));
  // "^" holds only at the start of the text, not at each position the search tries.
  EXPECT_FALSE(findMatch("abc", "^b"));
}

TEST(Pattern, MalformedPatternsAreRefused) {
  // These cover unclosed and unopened brackets, a maximum below the minimum, a quantifier with
  // nothing to repeat, a trailing backslash and a reversed range.
  for (const char* bad : {"(ab", "ab)", "[ab", "a{2", "a{3,1}", "*a", "a\\", "[z-a]", "^*"})
    EXPECT_THROW(fullMatch("x", bad), std::invalid_argument) << bad;
}
