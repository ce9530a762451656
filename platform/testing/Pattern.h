// Text patterns for tests: a small backtracking matcher of the regular-expression forms the tests
// check formats with (log lines, identifiers, addresses), so that no test pays for <regex>.
//
// Supported: literals; "." (any character); classes "[a-f0-9]", "[^ ]" with ranges and the escapes
// below; escapes \d \D \s \S \w \W, \n \t \r \f \v and an escaped punctuation character; groups
// "( )" (capturing, numbered from 1 by their opening parenthesis) with alternatives "a|b" (also at the
// top level); greedy quantifiers * + ? {n} {n,} {n,m}; anchors "^" and "$". Bytes are characters
// (no UTF-8 awareness). A malformed pattern throws std::invalid_argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// The whole text matches the pattern; groups (when asked) receive group 0 (the match) and each
// capturing group's last text ("" when it took no part).
bool fullMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups = nullptr);

// Some part of the text matches (the leftmost match, each quantifier as long as it can be).
bool findMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups = nullptr);

}  // namespace platform::testing
