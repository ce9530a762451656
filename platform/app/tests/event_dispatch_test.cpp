/*
 * Checks how dispatchEvent calls an installed pair of begin and end functions around event
 * handlers. Handlers and hook functions write to one list, so its order shows what was framed. The
 * hook stays installed for the process, so the unframed delivery has to come first.
 */
#include "platform/app/EventDispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform::app {
namespace {

// The hook takes plain functions, which capture nothing, so they reach the test's list through
// this pointer.
std::vector<std::string>* trace = nullptr;
void begin() { trace->push_back("begin"); }
void end() { trace->push_back("end"); }

// Only the outermost delivery is framed; a throwing delivery still ends; the hook is set once.
TEST(EventDispatch, TheHookFramesTheOutermostDeliveryOnly) {
  std::vector<std::string> seen;
  trace = &seen;
  dispatchEvent([&] { seen.push_back("before the hook"); });
  // A pair without its end function is refused and leaves the place free for the full pair.
  EXPECT_FALSE(installEventDispatchHook({&begin, nullptr}));
  ASSERT_TRUE(installEventDispatchHook({&begin, &end}));
  EXPECT_TRUE(hasEventDispatchHook());
  EXPECT_FALSE(installEventDispatchHook({&end, &begin}));
  dispatchEvent([&] {
    seen.push_back("outer");
    dispatchEvent([&] { seen.push_back("inner"); });
  });
  // The exception reaches the caller, yet the "begin", "end" pair it leaves in the list is
  // complete.
  EXPECT_THROW(dispatchEvent([] { throw std::runtime_error("handler failed"); }), std::runtime_error);
  dispatchEvent([&] { seen.push_back("next"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"before the hook", "begin", "outer", "inner", "end", "begin", "end",
                                            "begin", "next", "end"}));
  trace = nullptr;
}

}  // namespace
}  // namespace platform::app
