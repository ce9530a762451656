// The font configuration loaded ahead: a wait without a load returns at once; after the load Qt's
// font database finds the product's font and lays text out with it.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

#include <fontconfig/fontconfig.h>

#include "platform/app/qt/FontWarmUp.h"
#include "platform/app/qt/QtAppearance.h"

namespace platform::app {
namespace {

TEST(FontWarmUp, TheConfigurationIsLoadedOnceAndQtUsesIt) {
  FontWarmUp::wait();  // nothing started: at once
  EXPECT_FALSE(FontWarmUp::done());
  FontWarmUp::start();
  FontWarmUp::start();  // a second start loads nothing more
  FontWarmUp::wait();
  FontWarmUp::wait();
  EXPECT_TRUE(FontWarmUp::done());
  ASSERT_NE(FcConfigGetCurrent(), nullptr);
  EXPECT_TRUE(QFontDatabase::families().contains(kDefaultFontFamily));
  QFont font(kDefaultFontFamily);
  font.setPixelSize(kDefaultFontPixelSize);
  EXPECT_EQ(QFontInfo(font).family(), kDefaultFontFamily);
  EXPECT_GT(QFontMetrics(font).horizontalAdvance(QStringLiteral("病毒查杀")), 0);
}

}  // namespace
}  // namespace platform::app
