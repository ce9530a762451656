// The antivirus page's option buttons, drawn and sampled, and the folder row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "App/AntiVirus/AGListViews.h"
#include "App/AntiVirus/AGVirusOptionTitleButton.h"
#include "App/AntiVirus/AGVirusScanFolderCellView.h"
#include "App/AntiVirus/ScanLog/AGVirusScanLogViewController.h"
#include "frameworks/AGCommon/AGFoundVirusMessage.h"
#include "frameworks/AGCommon/AGVirusScanLogMessage.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "platform/app/testing/GuiTest.h"

using namespace platform::app::testing;
using State = AGVirusOptionTitleButton::State;

namespace {

// The middle of two colours (the centre of a two-stop gradient drawn left to right).
QColor middle(uint32_t a, uint32_t b) { return blendWithColor(colorWithHex(a), colorWithHex(b), 0.5); }

// Whether some pixel of the rectangle is within tolerance of colour.
bool hasPixel(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 24) {
  // QRect's bottom() and right() are the last row and column inside, so both loops include them: a
  // rectangle at y 12 with height 26 is searched from row 12 to row 37.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (closeTo(image.pixelColor(x, y), colour, tolerance)) return true;
  return false;
}

// Puts the button in a shown window at a fixed size of 200 by 50, because the tests sample it at
// fixed pixels; changing the geometry means moving the sample points too.
class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(400, 200);
    button = new AGVirusOptionTitleButton(&host);
    button->setText(QStringLiteral("立即扫描"));
    // A font built from the family name alone keeps the family and drops the button's own size and
    // weight.
    button->setFont(QFont(button->font().family()));
    button->setGeometry(40, 40, 200, 50);
    // A sibling clear of the button (x from 300, while the button ends at 239), so that moving the
    // pointer onto it makes the pointer leave the button.
    other = new QWidget(&host);
    other->setGeometry(300, 150, 50, 30);
    // A fatal failure here makes gtest skip the test body, so no test samples a window that never
    // showed.
    ASSERT_TRUE(showAndWait(&host));
  }
  QImage image() { return grabImage(button); }
  QColor fillCentre() { return image().pixelColor(100, 4); }  // above the title, in the middle
  // Owns the two widgets below as their Qt parent; the raw pointers must not be deleted by a test.
  QWidget host;
  AGVirusOptionTitleButton* button = nullptr;
  QWidget* other = nullptr;
};

}  // namespace

TEST_F(ButtonTest, GradientStatesByTheirColourTables) {
  // The cases form a sequence: enter starts from the state the case before it left behind, so they
  // cannot be reordered or run alone.
  struct Case {
    const char* name;
    std::function<void()> enter;
    State state;
    QColor fill;
    QColor title;
  } cases[] = {
      {"normal", [] {}, State::Normal, middle(0x64DFA7, 0x00D899), colorWithHex(0x94979B)},
      {"hover", [&] { QTest::mouseMove(button, QPoint(10, 10)); }, State::Hover, middle(0x69E8AE, 0x00E9A5),
       colorWithHex(0xAFAFAF)},
      {"pressed", [&] { QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10)); }, State::Pressed,
       middle(0x61CE9C, 0x00D093), colorWithHex(0x7E7E7E)},
      {"disabled",
       [&] {
         // The button is still held down from the pressed case, so it is released before it is
         // disabled.
         QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(10, 10));
         button->setEnabled(false);
       },
       State::Disabled, colorWithHex(0xD7F7EC), colorWithHex(0x7E7E7E)},
  };
  for (auto& c : cases) {
    c.enter();
    // Hover arrives through the event loop, hence the wait. A failure ends the test, since the
    // later cases build on this state.
    ASSERT_TRUE(waitUntil([&] { return button->state() == c.state; })) << c.name;
    QImage img = image();
    // Column 100 is halfway across the 200-pixel width, where a left-to-right gradient shows the
    // mean of its two stops: for normal, 0x64DFA7 and 0x00D899 give about (50, 220, 160).
    EXPECT_TRUE(closeTo(img.pixelColor(100, 4), c.fill, 10)) << c.name << " fill " << img.pixelColor(100, 4).name().toStdString();
    // The title is looked for in a box around the button's centre, not at one pixel, because where
    // a glyph's stroke falls depends on the font.
    EXPECT_TRUE(hasPixel(img, QRect(60, 12, 80, 26), c.title)) << c.name << " title";
    EXPECT_EQ(button->currentTitleColor(), c.title) << c.name;
    grabToPng(button, std::string("option-button-gradient-") + c.name);
  }
}

TEST_F(ButtonTest, FlatStyleFillsAndStrokesItsBorder) {
  button->isGradient = false;
  button->lineWidth = 2;
  button->radius = 4;
  // The style was changed by assigning fields directly, so the repaint is requested here.
  button->update();
  QImage img = image();
  // Row 6 is below the 2-pixel border and so shows the fill; row 1, sampled next, is within the
  // border. Column 100 is far from the rounded corners.
  EXPECT_TRUE(closeTo(img.pixelColor(100, 6), QColor(Qt::white), 4));
  EXPECT_TRUE(closeTo(img.pixelColor(100, 1), colorWithHex(0xE5E5E5), 12));  // the border at rest
  QTest::mouseMove(button, QPoint(10, 10));
  ASSERT_TRUE(waitUntil([&] { return button->state() == State::Hover; }));
  // The hover border differs from the one at rest by 14 in every channel (0xF3 against 0xE5), just
  // over the tolerance of 12, so a border that did not change fails here.
  EXPECT_TRUE(closeTo(image().pixelColor(100, 1), colorWithHex(0xF3F3F3), 12));
  button->hoverColor.reset();  // a state's colour that is not set falls back to the normal one
  button->update();
  // The pointer has not moved, so the button is still hovered while it shows the normal border.
  EXPECT_TRUE(closeTo(image().pixelColor(100, 1), colorWithHex(0xE5E5E5), 12));
  grabToPng(button, "option-button-flat");
}

TEST_F(ButtonTest, ActionOnlyWhenReleasedInside) {
  QSignalSpy clicks(button, &AGVirusOptionTitleButton::clicked);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(clicks.count(), 1);
  // Pressed inside, released outside: back to normal, no action.
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(button->state(), State::Pressed);
  // The release is sent to the button itself with x 300, beyond its width of 200, as happens when
  // the pointer is dragged off while the button is down.
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(300, 20));
  EXPECT_EQ(clicks.count(), 1);
  // Rules out a button stuck in Pressed and leaves open which other state follows.
  EXPECT_NE(button->state(), State::Pressed);
  // Disabled: nothing.
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(button->state(), State::Disabled);
}

TEST_F(ButtonTest, DisabledUnderThePointerKeepsTheHoverMarkUntilItLeaves) {
  QTest::mouseMove(button, QPoint(10, 10));
  ASSERT_TRUE(waitUntil([&] { return button->state() == State::Hover; }));
  button->setEnabled(false);
  QTest::mouseMove(other, QPoint(5, 5));  // the exit is ignored while disabled
  // Lets the move be handled while the button is still disabled; handled after the enabling below,
  // it could clear the mark this test expects to stay.
  processEvents();
  button->setEnabled(true);
  EXPECT_EQ(button->state(), State::Hover);
  // The pointer is on the other widget by now, so it has to enter the button again before a second
  // exit can reach it.
  QTest::mouseMove(button, QPoint(12, 12));
  QTest::mouseMove(other, QPoint(6, 6));
  ASSERT_TRUE(waitUntil([&] { return button->state() == State::Normal; }));
}

TEST_F(ButtonTest, TheTitleIsCentredOnceAndKeepsItsOrigin) {
  button->title_x = button->title_y = 0;  // as made: the next drawing centres the title
  grabImage(button);
  double x = button->title_x, y = button->title_y;
  QFontMetricsF fm(button->font());
  // title_x is the left edge of the text: a title 80 wide on the 200-wide button starts at (200 -
  // 80) / 2 = 60. title_y is the top edge, found likewise from the font's height.
  EXPECT_NEAR(x, (200 - fm.horizontalAdvance(button->text())) / 2, 2);
  EXPECT_NEAR(y, (50 - fm.height()) / 2, 2);
  button->setText(QStringLiteral("立即扫描全部磁盘"));
  grabImage(button);
  // Exact equality is meant: the stored origin is reused, not computed again.
  EXPECT_EQ(button->title_x, x);  // a longer title is not re-centred
  // Zero in title_x alone is enough to ask for centring again; the longer title then has to start
  // further left.
  button->title_x = 0;
  grabImage(button);
  EXPECT_LT(button->title_x, x);
}

TEST(SimpleTitleButton, IsBlueWithAWhiteTitleInEveryState) {
  QWidget host;
  host.resize(300, 100);
  auto* button = new AGVirusOptionSimpleTitleButton(&host);
  button->setText(QStringLiteral("全盘杀毒"));
  button->setGeometry(20, 20, 200, 44);
  auto* other = new QWidget(&host);
  other->setGeometry(250, 70, 30, 20);
  ASSERT_TRUE(showAndWait(&host));
  // The origin is set from the start, so the title stays at the left and is not centred
  // horizontally.
  EXPECT_EQ(button->title_x, 16.0);
  EXPECT_EQ(button->font().weight(), QFont::Light);
  EXPECT_FALSE(button->titleHoverColor);
  EXPECT_FALSE(button->fillColor);  // none of the base's defaults
  // The expected fills all derive from this one colour: blended with white by 0.15 for hover and
  // 0.75 for disabled, and with black by 0.1 for pressed.
  QColor blue = AGAssets::color("color_blue");
  struct Case {
    const char* name;
    std::function<void()> enter;
    QColor fill;
  } cases[] = {
      {"normal", [] {}, blue},
      {"hover", [&] { QTest::mouseMove(button, QPoint(100, 5)); }, blendWithColor(blue, Qt::white, 0.15)},
      {"pressed", [&] { QTest::mousePress(button, Qt::LeftButton, {}, QPoint(100, 5)); }, blendWithColor(blue, Qt::black, 0.1)},
      {"disabled",
       [&] {
         QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(100, 5));
         button->setEnabled(false);
       },
       blendWithColor(blue, Qt::white, 0.75)},
  };
  for (auto& c : cases) {
    c.enter();
    processEvents();
    QImage img = grabImage(button);
    // Column 150 is to the right of the area searched for the title below, so this pixel shows
    // fill and no glyph.
    EXPECT_TRUE(closeTo(img.pixelColor(150, 3), c.fill, 8)) << c.name;
    EXPECT_EQ(button->currentTitleColor(), QColor(Qt::white)) << c.name;
    EXPECT_TRUE(hasPixel(img, QRect(16, 8, 60, 28), QColor(Qt::white), 30)) << c.name;
    grabToPng(button, std::string("option-button-simple-") + c.name);
  }
  // Checked after the drawings above: title_y is centred although title_x is fixed. A font 20 high
  // on the 44-high button gives 12.
  EXPECT_NEAR(button->title_y, (44 - QFontMetricsF(button->font()).height()) / 2, 2);
}

TEST(FolderCell, TextsAndColoursFollowTheStatus) {
  struct Case {
    int64_t status;
    const char* text;
    const char* colour;
  } cases[] = {{1, "等待扫描", "color_black"},
               {2, "正在扫描", "color_black"},
               {3, "扫描完成", "color_green"},
               {7, "扫描完成", "color_green"}};
  // One cell serves all the cases, as a reused row would, so setFolderInfo must replace everything
  // the previous folder left. Status 7 shows that a value above 3 is presented like 3.
  AGVirusScanFolderCellView cell;
  cell.resize(560, AGVirusScanFolderCellView::kRowHeight);
  for (auto& c : cases) {
    auto folder = std::make_shared<AGScanFolder>();
    folder->path = c.status == 7 ? "其它文件" : "/Users/demo/Downloads";
    folder->status = c.status;
    folder->scanCount = 42;
    cell.setFolderInfo(folder);
    EXPECT_EQ(cell.folderPathLabel()->text().toStdString(), folder->path);
    EXPECT_EQ(cell.scanCountLabel()->text(), QStringLiteral("共扫描42项"));
    EXPECT_EQ(cell.statusLabel()->text(), QString::fromUtf8(c.text)) << c.status;
    EXPECT_EQ(AGAssets::recordedAsset(cell.statusLabel(), "textColor"), c.colour) << c.status;
    // The name recorded for the label and the colour in its palette are checked separately, as
    // either could change without the other.
    EXPECT_EQ(cell.statusLabel()->palette().color(QPalette::WindowText), AGAssets::color(c.colour));
    EXPECT_EQ(AGAssets::recordedAsset(cell.folderIcon(), "image"), "icon_folder");
    grabToPng(&cell, "folder-row-status-" + std::to_string(c.status));
  }
  cell.prepareForReuse();
  EXPECT_TRUE(cell.folderPathLabel()->text().isEmpty());
  EXPECT_TRUE(cell.scanCountLabel()->text().isEmpty());
  EXPECT_TRUE(cell.statusLabel()->text().isEmpty());
}

// The ink of a label's text as drawn: of the pixels inside the label, the one farthest from white.
static QColor inkOf(QWidget* window, QWidget* label) {
  QImage image = grabImage(window);
  // The label's position is translated to window coordinates because the whole window is grabbed,
  // with the label painted inside its parents.
  QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
  QColor ink = Qt::white;
  // Starts below any possible distance, so even an all-white label yields a pixel of its own.
  int best = -1;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      // Distance from white summed over the channels: (200, 30, 30) gives 55 + 225 + 225 = 505.
      // Smoothed glyph edges lie nearer to white and lose to full strokes. This needs a light
      // background; a dark one would be taken for the ink.
      int d = (255 - c.red()) + (255 - c.green()) + (255 - c.blue());
      if (d > best) best = d, ink = c;
    }
  return ink;
}

TEST(ItemViewCells, ColouredLabelsInsideTableRowsAreDrawnInTheirColour) {
  // The page's and the windows' lists: rows are widgets inside an item view, where a label paints
  // with the palette's Text role, not WindowText.
  QWidget window;
  window.resize(700, 120);
  QTableWidget* table = agMakeListTable(&window, "table", 40);
  table->setGeometry(0, 0, 700, 120);
  table->setRowCount(2);
  auto* folder = new AGVirusScanFolderCellView();
  auto done = std::make_shared<AGScanFolder>();
  done->path = "/Users/demo/Downloads";
  done->status = 3;
  folder->setFolderInfo(done);
  // The table takes ownership of a cell widget, which is why the rows are made without a parent
  // and never deleted here.
  table->setCellWidget(0, 0, folder);
  auto* log = new AGVirusScanLogCellView();
  auto record = std::make_shared<AGVirusScanLogMessage>();
  record->scanBeginTime = platform::Date::fromUnix(1765000000);
  // One found item, even with no details filled in, is what makes the row's result read as risky.
  record->virusData.push_back(std::make_shared<AGFoundVirusMessage>());
  log->setLogRecord(record);
  table->setCellWidget(1, 0, log);
  ASSERT_TRUE(showAndWait(&window));
  grabToPng(&window, "table-cell-colours");
  QColor green = inkOf(&window, folder->statusLabel());
  // Tests the hue and not an exact shade, as smoothing may lighten the ink: (40, 180, 90) passes
  // with 180 - 90 = 90, while black or grey gives about 0.
  EXPECT_GT(green.green() - std::max(green.red(), green.blue()), 60) << "扫描完成 in color_green: " << green.name().toStdString();
  QColor red = inkOf(&window, log->scanResultLabel());
  EXPECT_GT(red.red() - std::max(red.green(), red.blue()), 80) << "有风险 in color_red: " << red.name().toStdString();
  // A black caption next to them stays black.
  QColor black = inkOf(&window, log->scanTypeLabel());
  EXPECT_LT(std::abs(black.red() - black.blue()), 24) << black.name().toStdString();
}
