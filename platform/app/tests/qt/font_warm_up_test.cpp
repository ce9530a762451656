// The font configuration loaded ahead: Qt's font database, asked after the warm-up, still finds the
// product's font and lays text out with it; a warm-up that nobody waits for is joined when it goes.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

#include <fontconfig/fontconfig.h>

#include "platform/app/qt/FontWarmUp.h"
#include "platform/app/qt/QtAppearance.h"

namespace platform::app {
namespace {

TEST(FontWarmUp, TheConfigurationIsLoadedAndQtUsesIt) {
  {
    FontWarmUp unwaited;  // ends with its scope
  }
  FontWarmUp fonts;
  fonts.wait();
  fonts.wait();  // a second wait has nothing left to join
  ASSERT_NE(FcConfigGetCurrent(), nullptr);
  EXPECT_TRUE(QFontDatabase::families().contains(kDefaultFontFamily));
  QFont font(kDefaultFontFamily);
  font.setPixelSize(kDefaultFontPixelSize);
  EXPECT_EQ(QFontInfo(font).family(), kDefaultFontFamily);
  EXPECT_GT(QFontMetrics(font).horizontalAdvance(QStringLiteral("病毒查杀")), 0);
}

}  // namespace
}  // namespace platform::app
