// The start-up marker: asked for, the first painted window is said once on standard output with
// the monotonic time after its paint and its size; not asked for, nothing is installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/app/qt/FirstPaintMarker.h"
#include "platform/testing/Testing.h"

namespace platform::app {
namespace {

// The same clock as the marker's, in nanoseconds, so that the two can be compared. Seconds are
// widened before the multiplication.
long long monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Standard output into a pipe while the object lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Text still in stdio's buffer is sent to the real output first; otherwise it would turn up in
    // the pipe.
    std::fflush(stdout);
    // The copy keeps the real standard output open while the pipe has its number, for the
    // destructor to put back.
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    // Standard output itself keeps the write end open, so a blocking read of the empty pipe would
    // never see an end. O_NONBLOCK makes it fail at once instead.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_ = fds[0];
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_);
  }
  // What was written so far.
  const std::string& text() {
    char buf[256];
    // Reads until the pipe is empty, when read returns -1. The text is added to what earlier calls
    // found, so callers can poll and still see all of it.
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
    return text_;
  }

 private:
  int saved_ = -1, read_ = -1;
  std::string text_;
};

TEST(FirstPaintMarker, NotAskedForItInstallsNothing) {
  // Unset, "0", empty and "yes" are all refusals: of the values tried in these tests, "1" alone
  // asks for the marker.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "", "yes"}) {
    if (value) ::setenv(FirstPaintMarker::kVariable, value, 1);
    else ::unsetenv(FirstPaintMarker::kVariable);
    CapturedStdout out;
    EXPECT_FALSE(FirstPaintMarker::installIfAsked()) << (value ? value : "(unset)");
    QWidget window;
    window.resize(200, 100);
    window.show();
    EXPECT_TRUE(platform::testing::eventually([&] {
      QApplication::processEvents();
      return window.isVisible();
    }));
    // One more round of events gives a wrongly installed marker the chance to write before the
    // output is compared.
    QApplication::processEvents();
    EXPECT_EQ(out.text(), "");
  }
  ::unsetenv(FirstPaintMarker::kVariable);
}

TEST(FirstPaintMarker, TheFirstPaintedWindowIsSaidOnceWithItsTimeAndSize) {
  ::setenv(FirstPaintMarker::kVariable, "1", 1);
  CapturedStdout out;
  // Taken before the marker is installed, and its partner after the line was read, so the reported
  // time must lie between the two.
  long long before = monotonicNow();
  ASSERT_TRUE(FirstPaintMarker::installIfAsked());
  ::unsetenv(FirstPaintMarker::kVariable);
  QWidget window;
  window.setFixedSize(320, 180);
  new QLabel("病毒查杀", &window);
  window.show();
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        QApplication::processEvents();
        return out.text().find('\n') != std::string::npos;
      },
      std::chrono::seconds(20)));
  long long after = monotonicNow();
  long long ns = 0;
  int width = 0, height = 0;
  // All three numbers must be read; a line of another form stops the test here with its text
  // shown.
  ASSERT_EQ(std::sscanf(out.text().c_str(), "painted %lld %d %d\n", &ns, &width, &height), 3) << out.text();
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
  char expected[96];
  FirstPaintMarker::formatLine(expected, sizeof expected, ns, width, height);
  // The whole output is compared, so a second line or stray text would fail too.
  EXPECT_EQ(out.text(), std::string(expected) + "\n");

  // Later paints, of this window or another, say nothing more.
  QWidget other;
  other.resize(100, 100);
  other.show();
  window.update();
  // Several rounds, so that the new window and the repaint of the first are both handled before
  // the output is compared again.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(out.text(), std::string(expected) + "\n");
}

}  // namespace
}  // namespace platform::app
