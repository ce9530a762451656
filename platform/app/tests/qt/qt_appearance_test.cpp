// The application's look: its style is Fusion, and a menu bar is made without reading an image
// file (which would load every image-format plugin); the overflow icon it shows when its menus do
// not fit is Fusion's own once it is drawn.
#include <gtest/gtest.h>

#include <link.h>

#include <QApplication>
#include <QImage>
#include <QMenuBar>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>

#include <memory>
#include <string>

namespace platform::app {
namespace {

int imageFormatPluginsLoaded() {
  int count = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && std::string(info->dlpi_name).find("/imageformats/") != std::string::npos)
          ++*static_cast<int*>(data);
        return 0;
      },
      &count);
  return count;
}

TEST(QtAppearance, AMenuBarIsMadeWithoutImagePluginsAndItsOverflowIconIsFusions) {
  ASSERT_EQ(imageFormatPluginsLoaded(), 0) << "an earlier test of this program read an image file";
  auto bar = std::make_unique<QMenuBar>();
  bar->addMenu("File");
  EXPECT_EQ(imageFormatPluginsLoaded(), 0) << "the menu bar was made without reading an image file";

  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  ASSERT_TRUE(fusion);
  for (auto which : {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
    QIcon ours = QApplication::style()->standardIcon(which);
    QIcon theirs = fusion->standardIcon(which);
    EXPECT_FALSE(ours.isNull()) << which;
    EXPECT_EQ(ours.availableSizes(), theirs.availableSizes()) << which;
    for (int side : {16, 32}) {
      EXPECT_EQ(ours.actualSize(QSize(side, side)), theirs.actualSize(QSize(side, side))) << which;
      EXPECT_EQ(ours.pixmap(side).toImage(), theirs.pixmap(side).toImage()) << which << " at " << side;
    }
    QImage drawnOurs(24, 24, QImage::Format_ARGB32_Premultiplied), drawnTheirs = drawnOurs;
    drawnOurs.fill(Qt::transparent);
    drawnTheirs.fill(Qt::transparent);
    {
      QPainter p(&drawnOurs);
      ours.paint(&p, QRect(0, 0, 24, 24));
    }
    {
      QPainter p(&drawnTheirs);
      theirs.paint(&p, QRect(0, 0, 24, 24));
    }
    EXPECT_EQ(drawnOurs, drawnTheirs) << which;
  }
  // The style's other icons are as Fusion makes them.
  EXPECT_EQ(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32).toImage(),
            fusion->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32).toImage());
}

}  // namespace
}  // namespace platform::app
