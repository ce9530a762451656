// The GUI foundation: the main queue on the GUI thread, Chinese text in its font, the attributed
// text, the geometry helper and the assets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QThread>

#include <atomic>
#include <thread>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AttrText.h"
#include "platform/app/testing/GuiTest.h"
#include "platform/dispatch/Queue.h"

using namespace platform::app::testing;

// Checks the pieces the windows are built on: the main queue, the font, styled text, frames and
// named assets. The tests share no state, and each body runs on the GUI thread. A block posted
// from another thread therefore runs only while the test lets events through, which is what
// waitUntil is for. Text and frames are checked against exact strings and rectangles, drawn output
// by sampling pixels with a colour tolerance.
TEST(MainQueue, ABlockPostedFromAWorkerRunsOnTheGuiThread) {
  std::atomic<QThread*> ranOn{nullptr};
  std::atomic<int> order{0};
  std::vector<int> seen;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      platform::dispatch::Queue::main().async([&, i] {
        seen.push_back(i);
        ranOn = QThread::currentThread();
      });
  });
  // The join only proves that all three blocks are queued. They run later on this thread, inside
  // waitUntil, so the plain vector is touched by one thread and needs no lock.
  worker.join();
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(ranOn.load(), qApp->thread());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(platform::dispatch::Queue::main().isCurrent());

  // A synchronous block from a worker waits for the GUI thread, which runs it from its event loop.
  std::atomic<bool> done{false};
  std::atomic<QThread*> syncOn{nullptr};
  std::thread waiter([&] {
    platform::dispatch::Queue::main().sync([&] { syncOn = QThread::currentThread(); });
    done = true;
  });
  // Wait first, join second. The worker sits in sync() until this thread runs its block, so
  // joining here first would leave each thread waiting for the other.
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(syncOn.load(), qApp->thread());
  (void)order;
}

TEST(Fonts, ChineseTextIsDrawnInWenQuanYiMicroHei) {
  QLabel label(QStringLiteral("病毒查杀 · 青少年守护 · 隔离区的文件是风险文件"));
  label.setObjectName("chineseSample");
  label.setFont(agSystemFont(16));
  label.adjustSize();
  label.show();
  // QFontInfo tells which font was really matched, while label.font() would only repeat the family
  // asked for.
  QFontInfo info(label.font());
  EXPECT_EQ(info.family(), QStringLiteral("WenQuanYi Micro Hei"));
  QFontMetrics metrics(label.font());
  // The right family alone does not prove the glyphs are there, so each character is looked up as
  // well.
  for (QChar c : QStringLiteral("病毒查杀青少年守护")) EXPECT_TRUE(metrics.inFont(c)) << int(c.unicode());
  // Something was drawn: not every pixel has the background's colour.
  QImage image = grabImage(&label);
  // The corner pixel stands for the background. The tolerance of 40 keeps faint differences from
  // counting as ink.
  QColor background = image.pixelColor(0, 0);
  int inked = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) inked += !closeTo(image.pixelColor(x, y), background, 40);
  EXPECT_GT(inked, 100);
  EXPECT_FALSE(grabToPng(&label, "font-chinese-wenquanyi").empty());
}

TEST(AttrText, RunsBecomeEscapedRichText) {
  AttrText t;
  t.append(QStringLiteral("已选择文件数："), AttrStyle::named("color_black", 12));
  t.append("3", AttrStyle::named("color_blue", 12, QFont::Bold));
  // Appended without a style, yet still a run of its own, which makes the three runs counted
  // below.
  t.append(QStringLiteral(" 个<b>&"));
  ASSERT_EQ(t.runs().size(), 3u);
  EXPECT_EQ(t.plainText(), QStringLiteral("已选择文件数：3 个<b>&"));
  QString html = t.toHtml();
  EXPECT_TRUE(html.contains("color:" + AGAssets::color("color_blue").name()));
  EXPECT_TRUE(html.contains("font-size:12px"));
  EXPECT_TRUE(html.contains("&lt;b&gt;&amp;"));  // a run's text never becomes markup
  EXPECT_FALSE(html.contains("<b>"));
  AttrText link = AttrText::hyperlinkFromString(QStringLiteral("《使用协议》"), "https://example.com/a?b=1&c=\"2\"");
  EXPECT_EQ(link.runs()[0].style.link, "https://example.com/a?b=1&c=\"2\"");
  // The run keeps the address as given. Only the HTML escapes it, because a bare quote would end
  // the href attribute early.
  EXPECT_TRUE(link.toHtml().contains("href=\"https://example.com/a?b=1&amp;c=&quot;2&quot;\""));
}

TEST(Geometry, FramesFollowTheirConstraints) {
  QWidget parent;
  parent.resize(350, 350);
  auto* title = new QLabel("title", &parent);
  title->setGeometry(40, 30, 200, 20);
  auto* detail = new QLabel("detail", &parent);
  // Top is 30 + 20 + 10 = 60, so agBottom is the edge after the last row (50), not
  // QRect::bottom(), which would give 49.
  AGFrame(detail).left(agLeft(title)).top(agBottom(title) + 10).size(150, 18);
  auto* button = new QLabel("button", &parent);
  // Detail ends at 60 + 18 = 78, and 20 more gives a top of 98.
  AGFrame(button).size(135, 50).left(agLeft(title)).top(agBottom(detail) + 20);
  auto* badge = new QLabel("b", &parent);
  // The right edge at 350 - 10 = 340 less the width of 16 gives x = 324. The button's centre at 98
  // + 25 = 123 less half of 16 gives y = 115.
  AGFrame(badge).size(16, 16).right(agWidth(&parent) - 10).centerY(agCenterY(button));
  EXPECT_EQ(detail->geometry(), QRect(40, 60, 150, 18));
  EXPECT_EQ(button->geometry(), QRect(40, 98, 135, 50));
  EXPECT_EQ(badge->geometry(), QRect(324, 115, 16, 16));
  auto* wide = new QLabel("w", &parent);
  AGFrame(wide).size(500, 10).maxWidth(agWidth(&parent));
  EXPECT_EQ(wide->width(), 350);

  QWidget window;
  window.resize(400, 260);
  agCenterWindowOn(&window, QPoint(700, 500));
  EXPECT_EQ(agWindowCenter(&window), QPoint(700, 500));
  EXPECT_EQ(agWindowCenter(nullptr), QPoint(0, 0));
}

TEST(Assets, NamedColoursAndImagesExistAtAnySize) {
  for (const char* name : {"color_blue", "color_black", "color_gray", "color_green", "color_red"})
    EXPECT_TRUE(AGAssets::hasColor(name)) << name;
  for (const char* name : {"icon_folder", "icon_user", "icon_pcm_umbrella", "icon_pcm_umbrella_fill",
                           "icon_nav_antivirus_normal", "icon_nav_tools_selected", "bg_pcm_tip",
                           "full_disk_permission_guide"}) {
    QPixmap p = AGAssets::image(name, QSize(30, 30));
    EXPECT_EQ(p.size(), QSize(30, 30)) << name;
  }
  EXPECT_TRUE(AGAssets::image("no_such_image", QSize(10, 10)).isNull());
  QPixmap tinted = AGAssets::tinted(AGAssets::image("icon_user", QSize(16, 16)), AGAssets::color("color_blue"));
  QImage img = tinted.toImage();
  bool blue = false;
  // Stops at the first match. Only fully opaque pixels count, since a half transparent edge pixel
  // need not carry the plain tint.
  for (int y = 0; y < 16 && !blue; ++y)
    for (int x = 0; x < 16 && !blue; ++x)
      blue = img.pixelColor(x, y).alpha() == 255 && closeTo(img.pixelColor(x, y), AGAssets::color("color_blue"));
  EXPECT_TRUE(blue);
}
