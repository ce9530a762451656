/*
 * Checks that a raised platform exception carries its name, reason and call stack, that stack
 * lines keep fixed columns, and that an escaping exception reaches the installed handler. The
 * death tests run their statement in a child process and match a pattern against its standard
 * error. The handler is installed inside that statement, so it does not stay behind in the test
 * process.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/exception/Exception.h"

namespace {

struct DerivedException : platform::Exception {
  DerivedException() : platform::Exception("Derived", "why") {}
};

// Kept out of line so that the raise happens in a frame of its own.
[[gnu::noinline]] void raiseHere() { platform::Exception("Name", "Reason").raise(); }

TEST(PlatformException, RaiseRecordsTheRaisingStack) {
  try {
    raiseHere();
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "Name");
    EXPECT_STREQ(e.what(), "Reason");
    ASSERT_FALSE(e.callStackReturnAddresses().empty());
    auto lines = e.callStackSymbols();
    ASSERT_EQ(lines.size(), e.callStackReturnAddresses().size());
    // "<index padded to 4><image padded to 35> 0x<16 digits> ..."
    EXPECT_EQ(lines[0].substr(0, 4), "0   ");
    // The index takes 4 columns and the image 35, so the address field starts at 4 + 35 = 39.
    EXPECT_EQ(lines[0].substr(39, 3), " 0x");
    EXPECT_NE(lines[0].find("test_platform_exception"), std::string::npos) << lines[0];
  }
  // The stack is recorded by raise(), so an exception that was merely constructed has none.
  EXPECT_TRUE(platform::Exception("a", "b").callStackReturnAddresses().empty());
}

TEST(PlatformException, TypeTestTakesSubclassesOnly) {
  struct Case {
    const std::type_info* type;
    bool platform;
  } cases[] = {
      {&typeid(platform::Exception), true}, {&typeid(DerivedException), true}, {&typeid(std::exception), false},
      {&typeid(std::runtime_error), false}, {&typeid(int), false},            {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isPlatformExceptionType(c.type), c.platform);
}

TEST(PlatformException, AnAddressInNoImageShowsQuestionMarks) {
  auto lines = platform::callStackSymbols({0x10});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 7), "0   ???");
  EXPECT_NE(lines[0].find("0x0000000000000010 0x10 + 0"), std::string::npos) << lines[0];
}

void recordingHandler(const platform::Exception& e) {
  std::fprintf(stderr, "handler saw %s\n", e.name().c_str());
}

TEST(PlatformExceptionDeathTest, AnEscapedExceptionReachesTheHandlerThenAborts) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::setUncaughtExceptionHandler(recordingHandler);
        try {
          throw DerivedException();
        } catch (...) {
          platform::escapeIfPlatformException();
        }
      },
      "uncaught exception 'Derived', reason: 'why'(.|\n)*handler saw Derived");
  // An exception of another type is left to the caller.
  try {
    throw std::runtime_error("x");
  } catch (...) {
    // Returning normally is the check: an abort here would end the test program itself, outside
    // any death test.
    platform::escapeIfPlatformException();
  }
}

TEST(PlatformExceptionDeathTest, TerminateWithAPlatformExceptionCallsTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::setUncaughtExceptionHandler(recordingHandler);
        try {
          throw platform::Exception("Escaped", "r");
        } catch (...) {
          std::terminate();
        }
      },
      "handler saw Escaped");
}

}  // namespace
