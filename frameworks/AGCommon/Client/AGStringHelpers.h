// The string helpers the product's imported frameworks add to strings:
//
//   md5String                     the MD5 digest of the text's UTF-8 bytes as 32 lower-case hex digits
//   agChineseWeekdayWithInteger   the Chinese weekday word of a day index of agdate's week
//                                 (0 "一" ... 5 "六", 6 "日"); empty for any other index
//   stringWithLimitCharacterCount the text cut to at most n characters (code points, so a character
//                                 is never split), without an ellipsis
//   getUserHomePath               the console user's home folder (platform/app)
//   compareVersion                whether a version is newer than another: dot-separated numbers
//                                 compared field by field, missing fields counting as 0 ("1.2" is
//                                 "1.2.0"); a field that is not a number counts as 0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string md5String(std::string_view text);
std::string agChineseWeekdayWithInteger(int64_t index);
std::string stringWithLimitCharacterCount(std::string_view text, size_t count);
std::string getUserHomePath();
bool compareVersion(std::string_view version, std::string_view other);
