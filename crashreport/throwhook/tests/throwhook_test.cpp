/*
 * Throws values of different types with the capture on and checks what the calling thread's throw
 * record then holds. The record survives a catch and is replaced only by the next recorded throw,
 * so a test that expects a throw to be skipped first throws something known and then checks that
 * its type is still there. The fixture switches the capture on before each of its tests and puts
 * the process-wide settings back afterwards; the debug-log test does its own install and
 * uninstall.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "components/Uvex/wire/ObjectException.h"
#include "components/Uvex/wire/VellException.h"
#include "crashreport/throwhook/ThrowHook.h"
#include "platform/exception/Exception.h"

namespace {

struct ObjectLikeException {
  int code;
};

// Kept out of line so that the throw has a stack frame of its own below the test body, which the
// check for more than one recorded frame counts on.
[[gnu::noinline]] void throwRuntimeError() { throw std::runtime_error("boom"); }

class ThrowHook : public ::testing::Test {
 protected:
  void SetUp() override { crashreport::installNativeExceptionCapture(); }
  // Also runs after a test that has already uninstalled the capture, so a second uninstall has to
  // be harmless. The exception type is reset because a test may have replaced it for the whole
  // process.
  void TearDown() override {
    crashreport::uninstallNativeExceptionCapture();
    crashreport::useDefaultObjectExceptionType();
  }
};

TEST_F(ThrowHook, RecordsTheThrowAndKeepsOrdinarySemantics) {
  void* seen = nullptr;
  try {
    throwRuntimeError();
  } catch (std::runtime_error& e) {
    // A catch by reference binds to the thrown object itself, so its address can be compared with
    // the recorded one; a catch by value would give the address of a copy.
    seen = &e;
    EXPECT_STREQ(e.what(), "boom");
  }
  const auto* r = crashreport::currentThreadThrowRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->thrownObject, seen);
  ASSERT_NE(r->type, nullptr);
  EXPECT_EQ(*r->type, typeid(std::runtime_error));
  EXPECT_GT(r->frameCount, 1);
  EXPECT_LE(r->frameCount, crashreport::kMaxThrowFrames);
}

TEST_F(ThrowHook, ThrowsFromTheStandardLibraryPassThrough) {
  std::vector<int> v;
  // libstdc++ raises this exception from its own code, so the test shows that throws not written
  // in this program reach the hook too.
  EXPECT_THROW((void)v.at(3), std::out_of_range);
  const auto* r = crashreport::currentThreadThrowRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*r->type, typeid(std::out_of_range));
}

TEST_F(ThrowHook, ObjectExceptionsAndUninstalledCaptureAreNotRecorded) {
  try {
    throw 7;
  } catch (int) {
  }
  const auto* r = crashreport::currentThreadThrowRecord();
  ASSERT_NE(r, nullptr);
  // This is the marker for the rest of the test: int must remain the recorded type through both
  // throws below.
  ASSERT_EQ(*r->type, typeid(int));

  crashreport::setObjectExceptionType(&typeid(ObjectLikeException));
  try {
    throw ObjectLikeException{3};
  } catch (const ObjectLikeException& e) {
    EXPECT_EQ(e.code, 3);
  }
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(int));

  crashreport::uninstallNativeExceptionCapture();
  EXPECT_THROW(throw std::logic_error("x"), std::logic_error);
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(int));
}

// The decode error is recorded and becomes the marker; the ObjectException raised by raiseAssert
// must then leave it in place.
TEST_F(ThrowHook, ObjectRuntimeExceptionsAreSkippedByDefaultDecodeErrorsRecorded) {
  EXPECT_THROW(throw uvex::VellDecodeException("x"), uvex::VellDecodeException);
  ASSERT_NE(crashreport::currentThreadThrowRecord(), nullptr);
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(uvex::VellDecodeException));
  EXPECT_THROW(uvex::raiseAssert("KezSerializableException", "-[VellInputStream readInt:]", 1, "0"),
               uvex::ObjectException);
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(uvex::VellDecodeException));
}

TEST_F(ThrowHook, EachThreadHasItsOwnRecord) {
  try {
    throw 1.5;
  } catch (double) {
  }
  // The other record's contents are checked inside its thread. After the join only its address is
  // compared, as the thread that owned it has ended.
  const crashreport::ThrowRecord* other = nullptr;
  bool otherBefore = true;
  std::thread t([&] {
    otherBefore = crashreport::currentThreadThrowRecord() != nullptr;
    try {
      throw 'c';
    } catch (char) {
    }
    other = crashreport::currentThreadThrowRecord();
    EXPECT_EQ(*other->type, typeid(char));
  });
  t.join();
  EXPECT_FALSE(otherBefore);
  EXPECT_NE(other, crashreport::currentThreadThrowRecord());
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(double));
}

}  // namespace

namespace {

struct PlatformSubclass : platform::Exception {
  PlatformSubclass() : platform::Exception("Sub", "r") {}
};

TEST_F(ThrowHook, PlatformExceptionsAreObjectRuntimeExceptions) {
  EXPECT_THROW(throw 5, int);
  EXPECT_THROW(throw platform::Exception("N", "R"), platform::Exception);
  EXPECT_THROW(throw PlatformSubclass(), platform::Exception);
  EXPECT_EQ(*crashreport::currentThreadThrowRecord()->type, typeid(int));
}

TEST(ThrowHookDebug, WritesItsLinesOnlyWhenAsked) {
  crashreport::installNativeExceptionCapture();
  EXPECT_THROW(throw 0, int);  // this thread has its record now
  testing::internal::CaptureStderr();
  crashreport::setThrowHookDebugLogEnabled(true);
  EXPECT_THROW(throw 1, int);
  crashreport::setThrowHookDebugLogEnabled(false);
  EXPECT_THROW(throw 2, int);
  std::string err = testing::internal::GetCapturedStderr();
  crashreport::uninstallNativeExceptionCapture();
  // Exactly one throw's lines are expected, those of the value 1: the throw of 0 came before
  // logging was on and the throw of 2 after it was off.
  EXPECT_EQ(err, "[Fennic][Debug] __cxa_throw\n[Fennic][Debug] 1\n[Fennic][Debug] __original__cxa_throw\n");
}

}  // namespace
