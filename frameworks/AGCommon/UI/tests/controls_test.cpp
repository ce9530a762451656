// The common controls: buttons and their states, the check box's three states, the options list,
// the PIN entry, the popover and its background, and the small views.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "frameworks/AGCommon/UI/AGOptionsView.h"
#include "frameworks/AGCommon/UI/AGPINNumberInputView.h"
#include "frameworks/AGCommon/UI/AGPopover.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "frameworks/AGCommon/UI/ClickableLabel.h"
#include "platform/app/testing/GuiTest.h"

using namespace platform::app::testing;

// Checks the recorded assets of several styles first, then follows one style 104 button through
// painting, hover, disabling and a title colour override.
TEST(Buttons, StylesFillAndTitleByState) {
  // An empty fill expects that no fill asset was recorded, as for styles 3 and 100. Style 42
  // expects the same pair as style 0.
  struct Case {
    int style;
    const char* fill;
    const char* title;
  } cases[] = {{0, "color_blue", "color_white"}, {1, "color_white", "color_blue"}, {3, "", "color_blue"},
               {100, "", "color_blue"},         {104, "color_blue", "color_white"}, {42, "color_blue", "color_white"}};
  for (auto& c : cases) {
    // The button is created without a parent, so the unique_ptr has to free it.
    std::unique_ptr<AGButton> b(AGButton::buttonWithStyle(c.style));
    EXPECT_EQ(AGAssets::recordedAsset(b.get(), "fill"), c.fill) << c.style;
    EXPECT_EQ(AGAssets::recordedAsset(b.get(), "title"), c.title) << c.style;
  }
  QWidget host;
  host.resize(300, 100);
  auto* b = new AGButton(104, &host);
  b->setText(QStringLiteral("立即了解"));
  b->setFont(agSystemFont(13));
  b->setGeometry(20, 20, 90, 30);
  host.show();
  QImage normal = grabImage(b);
  // In the 90 by 30 button, (45, 4) is halfway across and close to the top edge, which samples the
  // fill rather than the centred title.
  EXPECT_TRUE(closeTo(normal.pixelColor(45, 4), AGAssets::color("color_blue"), 12));
  QTest::mouseMove(b, QPoint(10, 10));
  // Hover arrives through the event loop, hence the wait. It must be reached first, because the
  // next check shows that disabling wins while the pointer is still over the button.
  ASSERT_TRUE(waitUntil([&] { return b->currentState() == AGButton::Hover; }));
  b->setEnabled(false);
  EXPECT_EQ(b->currentState(), AGButton::Disabled);
  EXPECT_FALSE(closeTo(grabImage(b).pixelColor(45, 4), AGAssets::color("color_blue"), 12));
  b->setEnabled(true);
  b->setTitleColor(AGAssets::color("color_red"), AGButton::Normal);
  EXPECT_EQ(b->titleColor(AGButton::Normal), AGAssets::color("color_red"));
  grabToPng(&host, "button-style-104");
}

// Follows the list from closed to open and back, first by clicks and then through showOptions()
// and hideOptions(). The view's size is checked along the way, since it grows and shrinks with the
// list.
TEST(OptionsView, TheArrowOpensTheListAndAnOptionClosesIt) {
  QWidget host;
  host.resize(400, 300);
  auto* options = new AGOptionsView(&host);
  auto* header = AGButton::buttonWithStyle(0);
  header->setText(QStringLiteral("闪电杀毒"));
  header->resize(180, 44);
  auto* full = AGButton::buttonWithStyle(0);
  full->setText(QStringLiteral("全盘杀毒"));
  auto* custom = AGButton::buttonWithStyle(0);
  custom->setText(QStringLiteral("指定位置杀毒"));
  int headerClicks = 0, fullClicks = 0;
  QObject::connect(header, &QPushButton::clicked, [&] { ++headerClicks; });
  QObject::connect(full, &QPushButton::clicked, [&] { ++fullClicks; });
  options->addHeaderButton(header, {full, custom});
  host.show();
  EXPECT_FALSE(options->optionsShown());
  EXPECT_EQ(options->size(), QSize(180, 44));
  // A click on the header away from the arrow runs the header's own action and must leave the list
  // closed.
  QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(40, 22));
  EXPECT_EQ(headerClicks, 1);
  EXPECT_FALSE(options->optionsShown());
  QTest::mouseClick(static_cast<QPushButton*>(options->arrowButton()), Qt::LeftButton);
  ASSERT_TRUE(options->optionsShown());
  EXPECT_TRUE(full->isVisible());
  // Three rows of 44 and two gaps of 4 give 132 + 8 = 140.
  EXPECT_EQ(options->height(), 44 * 3 + 4 * 2);
  grabToPng(&host, "options-open");
  // Choosing an option does two things, both checked: its own clicked signal fires once and the
  // list closes.
  QTest::mouseClick(full, Qt::LeftButton);
  EXPECT_EQ(fullClicks, 1);
  EXPECT_FALSE(options->optionsShown());
  EXPECT_FALSE(full->isVisible());
  options->showOptions();
  options->hideOptions();
  // After closing, the view must be back to the header's size alone, with no height left over from
  // the options.
  EXPECT_EQ(options->size(), QSize(180, 44));
}

namespace {
// Keeps every reported code, so the test can assert how often the delegate was called as well as
// with what.
struct PinRecorder : AGPINNumberInputViewDelegate {
  std::vector<QString> finished;
  void pinNumberInputFinished(AGPINNumberInputView*, const QString& text) override { finished.push_back(text); }
};
}  // namespace

// Types, deletes and completes a six-digit code through the individual fields, checking the joined
// text after each step.
TEST(PinEntry, TakesDigitsOnlyReportsTheWholeCodeAndClears) {
  QWidget host;
  auto* pin = new AGPINNumberInputView(&host);
  PinRecorder delegate;
  pin->setDelegate(&delegate);
  pin->setCount(6);
  pin->setTextFieldSize(QSize(40, 48));
  host.resize(400, 80);
  host.show();
  // Six fields of 40 and five gaps of 10 give 240 + 50 = 290; the gap is not set here, so it is
  // the view's default.
  EXPECT_EQ(pin->width(), 6 * 40 + 5 * 10);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pin->textField(i)->echoMode(), QLineEdit::Password);
  // All three keys are sent to the first field, yet both digits must be kept, so the second has to
  // land in the next field. The letter is dropped.
  QTest::keyClicks(pin->getFirstTextField(), "12a");
  EXPECT_EQ(pin->text(), "12");
  // With "12" entered, the field at index 2 is empty, so Backspace there has to delete the digit
  // before it.
  QTest::keyClick(pin->textField(2), Qt::Key_Backspace);
  EXPECT_EQ(pin->text(), "1");
  // Five digits complete the remaining "1" to "123456". The single report also shows that the
  // partial codes before it were not reported.
  QTest::keyClicks(pin->textField(1), "23456");
  ASSERT_EQ(delegate.finished.size(), 1u);
  EXPECT_EQ(delegate.finished[0], "123456");
  pin->clear();
  EXPECT_TRUE(pin->text().isEmpty());
  // The fields are checked one by one because clear() must empty what is displayed as well as the
  // joined text.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(pin->textField(i)->text().isEmpty());
}

// Shows a popover below a label, checks its geometry and painted background, then clicks inside
// and outside it. Only the outside click may close it.
TEST(Popover, ItsBackgroundIsDrawnOnePixelInsideAndAnOutsideClickClosesIt) {
  QWidget host;
  host.setObjectName("hostWindow");
  host.resize(500, 300);
  host.move(50, 50);
  auto* anchor = new QLabel(QStringLiteral("青少年守护"), &host);
  anchor->setGeometry(300, 10, 110, 25);
  host.show();
  auto* content = new QWidget;
  content->resize(260, 140);
  AGPopover popover(content);
  popover.setBackgroundColor(QColor(0xB0, 0xE8, 0xFF));  // set before it first shows
  int closed = 0;
  QObject::connect(&popover, &AGPopover::closed, [&] { ++closed; });
  popover.showRelativeToRect(anchor->rect(), anchor, AGPopover::Edge::Bottom);
  ASSERT_TRUE(popover.isShown());
  QWidget* background = popover.backgroundView();
  EXPECT_EQ(background->parentWidget(), popover.window());
  // The background is inset by one pixel on each side of the popover window.
  EXPECT_EQ(background->geometry(), popover.window()->rect().adjusted(1, 1, -1, -1));
  // The label is 110 by 25, so its bottom centre is local (55, 25). The popover's top must sit at
  // that height on screen, leaving no gap.
  QPoint anchorBottom = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
  EXPECT_EQ(popover.window()->geometry().top(), anchorBottom.y());
  // The content is a plain widget with no fill set, so the popover's background colour is expected
  // to show through it.
  EXPECT_TRUE(closeTo(grabImage(popover.window()).pixelColor(130, 70), QColor(0xB0, 0xE8, 0xFF)));
  grabToPng(popover.window(), "popover-background");
  QTest::mouseClick(content, Qt::LeftButton);  // inside: stays
  EXPECT_TRUE(popover.isShown());
  // This point of the host lies well to the left of the popover, which is centred under a label
  // starting at x = 300.
  QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(10, 200));
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(closed, 1);
}

// Covers the avatar's fallback image first, then hover callbacks and clicks on two neighbouring
// views in one host window.
TEST(SmallViews, AvatarDefaultsAndHoverBlocks) {
  AGAvatarView guardian(QRect(0, 0, 48, 48), AGAvatarView::Guardian);
  AGAvatarView child(QRect(0, 0, 48, 48), AGAvatarView::Child);
  EXPECT_TRUE(guardian.showsDefault());
  EXPECT_EQ(AGAssets::recordedAsset(guardian.imageView(), "image"), "icon_avatar_parent");
  EXPECT_EQ(AGAssets::recordedAsset(child.imageView(), "image"), "icon_avatar_child");
  QPixmap photo(64, 64);
  photo.fill(Qt::red);
  child.setImage(photo);
  EXPECT_FALSE(child.showsDefault());
  // A null pixmap removes the photo and brings the default avatar back.
  child.setImage({});
  EXPECT_TRUE(child.showsDefault());

  QWidget host;
  host.resize(200, 100);
  auto* image = new AGTrackableImageView(&host);
  image->setGeometry(10, 10, 40, 40);
  std::vector<std::string> events;
  image->setHoverInBlock([&] { events.push_back("in"); });
  image->setHoverOutBlock([&] { events.push_back("out"); });
  auto* label = new ClickableLabel(QStringLiteral("小工具"), &host);
  label->setGeometry(100, 10, 60, 20);
  int clicks = 0;
  QObject::connect(label, &ClickableLabel::clicked, [&] { ++clicks; });
  host.show();
  // The simulated pointer moves below need a window that is already exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QTest::mouseMove(image, QPoint(20, 20));
  // Waiting for the first event before moving on makes sure the pointer really entered the image,
  // so that leaving it can report "out".
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
  QTest::mouseMove(label, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return events.size() >= 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"in", "out"}));
  QTest::mouseClick(label, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // A press that is released outside the label is no click.
  QTest::mousePress(label, Qt::LeftButton, {}, QPoint(5, 5));
  // The release goes to the label itself but at (300, 300), far outside its 60 by 20 area, so the
  // count stays at 1 from the earlier click.
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_EQ(clicks, 1);
}
