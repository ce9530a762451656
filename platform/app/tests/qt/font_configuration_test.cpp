// The font configuration read ahead: a wait with no read started returns at once, and once a read
// started ahead is over, the GUI thread finds the fonts the application draws with (its texts are
// measured in its default family, not in a fallback).
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

#include "platform/app/qt/FontConfiguration.h"
#include "platform/app/qt/QtAppearance.h"

namespace platform::app {
namespace {

TEST(FontConfiguration, ReadAheadServesTheGuiThreadsFirstText) {
  waitForFontConfiguration();  // nothing started: returns at once
  readFontConfigurationAhead();
  readFontConfigurationAhead();  // once under way, not started again
  waitForFontConfiguration();
  waitForFontConfiguration();
  EXPECT_TRUE(QFontDatabase::families().contains(kDefaultFontFamily));
  QFont font(kDefaultFontFamily);
  font.setPixelSize(kDefaultFontPixelSize);
  EXPECT_EQ(QFontInfo(font).family(), kDefaultFontFamily);
  EXPECT_GT(QFontMetrics(font).horizontalAdvance(QStringLiteral("病毒查杀")), 0);
}

}  // namespace
}  // namespace platform::app
