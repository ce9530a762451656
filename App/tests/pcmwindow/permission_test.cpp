// The permission guide: the four-step page (its layout, the filter step through the monitor, the
// Automation step done without a settings pane, success and the end, skipping, the toasts by error), the
// Automation-only page of older systems in its own window, the step row's geometry, and the window
// choosing its page again when the guide ends.
#include "App/ParentalControlMode/Guide/AGPCMAutomanticPermissionView.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideView.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionGuideView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "App/ParentalControlMode/Guide/AGPCMStepIndexView.h"
#include "App/ParentalControlMode/Guide/AGPCMStepView.h"
#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"
#include "App/tests/pcmwindow/PCMWindowTesting.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGSmallViews.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "frameworks/JXUICommon/VXControls.h"
#include "platform/app/OSVersion.h"

using namespace pcmwindowtest;
using platform::Value;

namespace {

// Drives the permission pages by clicking their buttons and playing the monitor's answers, then
// checks widgets, requests, log lines and the page the window ends on. The fixture listens for the
// guide's step and finish notifications from before a window opens and keeps them in arrival order
// in one list, which the step and finish helpers read. A click on the filter step sends a request
// and moves nothing; the test has to answer it before the page goes on. A finished guide makes the
// window choose its page by the mode's state, so a test that expects the main page turns the mode
// on before the last click.
class PermissionTest : public PCMWindowTest {
 protected:
  void SetUp() override {
    PCMWindowTest::SetUp();
    auto& centre = platform::notify::NotificationCenter::defaultCenter();
    for (const char* name : {kAGPCMPermissionViewControllerDidCompleteStepNotification,
                             kAGPCMPermissionViewControllerDidFinishGuideNotification})
      observers.push_back(centre.addObserver(name, [this](const platform::notify::Notification& n) {
        // A step notification carries its step number as the object. One without an object is kept
        // as -1, which cannot be mistaken for a step.
        posted.push_back({n.name, n.object.isNull() ? -1 : n.object.int64Value()});
      }));
  }
  void TearDown() override {
    // The observers capture this fixture and the centre is shared by the process, so they have to
    // go before the fixture does; a later post would otherwise reach a destroyed object.
    for (auto token : observers) platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
    PCMWindowTest::TearDown();
  }
  // The four-step guide as the window's content (as the binding leaves it on newer systems).
  AGPCMPermissionView* fourSteps() {
    // The window opens on its introduction first, which already writes one event 3004 report; the
    // skipping test counts on that. The result is null if the controller chose another page, so
    // callers assert it before use.
    open();
    auto* controller = new AGPCMPermissionViewController();
    pcm->setContentViewController(controller);
    settle();
    return qobject_cast<AGPCMPermissionView*>(controller->permissionPage());
  }
  // The numbers of the completed steps in the order posted: {1, 4} after a full run, since the
  // steps jumped over post nothing.
  std::vector<int64_t> stepsPosted() const {
    std::vector<int64_t> out;
    for (auto& p : posted)
      if (p.first == kAGPCMPermissionViewControllerDidCompleteStepNotification) out.push_back(p.second);
    return out;
  }
  size_t finishes() const {
    size_t n = 0;
    // Each comparison adds 0 or 1, so a guide that ended twice would show as 2 and fail the tests.
    for (auto& p : posted) n += p.first == kAGPCMPermissionViewControllerDidFinishGuideNotification;
    return n;
  }
  // One status for each bubble, from the left: 2 is a step done, 0 the current one, 1 a step still
  // ahead. Step 4 of four reads {2, 2, 2, 0}.
  static std::vector<uint64_t> statuses(AGPCMStepView* row) {
    std::vector<uint64_t> out;
    for (auto* bubble : row->indexViews()) out.push_back(bubble->status());
    return out;
  }

  // Kept just so that TearDown can remove what SetUp registered.
  std::vector<platform::notify::ObserverToken> observers;
  std::vector<std::pair<std::string, int64_t>> posted;
};

}  // namespace

TEST_F(PermissionTest, TheFourStepGuideGoesFromTheFilterThroughTheStepsLinuxHasNotToSuccessAndEnds) {
  AGPCMPermissionView* page = fourSteps();
  ASSERT_TRUE(page);
  EXPECT_EQ(log.count("usage report: event 3010"), 1u);
  auto* controller = content<AGPCMPermissionViewController>();
  EXPECT_EQ(AGAssets::recordedAsset(controller->backgroundImageView(), "image"), "img_background");
  EXPECT_EQ(controller->backgroundImageView()->geometry(), QRect(0, 0, 880, 540));
  EXPECT_EQ(page->geometry(), QRect(0, 0, 880, 540));

  // The layout of step 1.
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("仅需1步，开启您的守护之旅"));
  EXPECT_EQ(page->titleLabel()->font().pixelSize(), 20);
  EXPECT_EQ(page->titleLabel()->font().weight(), QFont::Bold);
  EXPECT_EQ(page->titleLabel()->geometry().top(), 60);
  EXPECT_EQ(page->titleLabel()->height(), 28);
  // The label is as wide as its text and QRect::center() rounds to whole pixels, so the middle of
  // the 880 wide page is matched within one pixel.
  EXPECT_NEAR(page->titleLabel()->geometry().center().x(), 440, 1);
  EXPECT_EQ(page->detailLabel()->text(), QStringLiteral("后三步在Linux上无需操作，开启过滤后即完成"));
  EXPECT_EQ(AGAssets::recordedAsset(page->detailLabel(), "textColor"), "color_gray");
  EXPECT_EQ(page->detailLabel()->geometry().top(), 60 + 28 + 8);
  EXPECT_EQ(page->detailLabel()->height(), 17);
  // Each top is written as the sum of what stands above it: 60 + 28 + 8 = 96 for the detail, 96 +
  // 17 + 18 = 131 for this row. The row is centred: (880 - 634) / 2 = 123.
  EXPECT_EQ(page->stepView()->geometry(), QRect(123, 96 + 17 + 18, 634, 24));
  // The top is 131 + 24 + 35 = 190, and 40 pixels stay free on both sides: 880 - 2 * 40 = 800.
  EXPECT_EQ(page->guideStackView()->geometry(), QRect(40, 131 + 24 + 35, 800, 225));
  // The top is 190 + 225 + 6 = 421; (880 - 180) / 2 = 350 centres it.
  EXPECT_EQ(page->enableButton()->geometry(), QRect(350, 190 + 225 + 6, 180, 50));
  EXPECT_EQ(page->enableButton()->text(), QStringLiteral("立即开启"));
  EXPECT_EQ(page->enableButton()->buttonStyle(), 0);
  EXPECT_EQ(page->skipButton()->text(), QStringLiteral("跳过，后续开启权限"));
  EXPECT_EQ(page->skipButton()->buttonStyle(), 3);
  EXPECT_EQ(page->skipButton()->geometry().top(), agBottom(page->enableButton()) + 17);
  EXPECT_NEAR(page->skipButton()->geometry().center().x(), 440, 1);
  // The skip button looks the same in all four states, so a hover or press must not change its
  // colour.
  for (auto state : {AGButton::Normal, AGButton::Hover, AGButton::Pressed, AGButton::Disabled})
    EXPECT_EQ(page->skipButton()->titleColor(state), AGAssets::color("color_blue"));
  EXPECT_TRUE(page->successImageView()->isHidden());
  EXPECT_EQ(page->productView()->geometry(), QRect(666, 25, 200, 18));
  const struct {
    const char* title;
    const char* image;
  } guides[] = {{"允许过滤风险网址，\n点击下方“立即开启”", "icon_pcm_guide_lock"},
                {"Linux无需在安全性设置中允\n许AGMonitor载入，已完成", "icon_pcm_guide_safety"},
                {"Linux不弹出系统确认窗口，\n已完成", "icon_pcm_guide_network_filter"},
                {"Linux无自动化权限，访问时长由\n监控程序统计，已完成", "icon_pcm_guide_automantic"}};
  for (int i = 0; i < 4; ++i) {
    AGPCMPermissionGuideView* g = page->guideView(i);
    EXPECT_EQ(g->title(), QString::fromUtf8(guides[i].title));
    EXPECT_EQ(g->imageName(), guides[i].image);
    EXPECT_EQ(g->geometry().top(), 0);
    EXPECT_EQ(g->height(), 225);
    EXPECT_EQ(g->titleLabel()->geometry(), QRect(0, 0, g->width(), 45));
    // The picture starts 20 pixels below the 45 pixel title band and takes the remaining 160 of
    // the 225.
    EXPECT_EQ(g->imageView()->geometry(), QRect(0, 65, g->width(), 225 - 65));
    // The whole title fits in its band.
    EXPECT_LE(g->titleLabel()->heightForWidth(g->width()), 45) << guides[i].title;
  }
  // The first title's second part is bold.
  const auto& runs = page->guideView(0)->attributedTitle().runs();
  // Asserted, not just expected, because the next lines index both runs.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].style.weight, QFont::Normal);
  EXPECT_EQ(runs[1].text, QStringLiteral("“立即开启”"));
  EXPECT_EQ(runs[1].style.weight, QFont::Bold);
  EXPECT_EQ(statuses(page->stepView()), (std::vector<uint64_t>{0, 1, 1, 1}));
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-newer-guide-step1").empty());

  // Step 1: the monitor turns the filter on; the row jumps to 4.
  click(page->enableButton());
  // Exactly one request, with the value true: a second send or a switch to off would fail here.
  EXPECT_EQ(sentWithId(kAGMsgPCFilterSwitch), std::vector<Value>{Value(true)});
  EXPECT_EQ(log.count("usage report: event 3011"), 1u);
  EXPECT_EQ(page->stepView()->currentStep(), 1u) << "moved before the monitor answered";
  // The empty message is the monitor's success; the failure test answers the same request with an
  // error object.
  answer(kAGMsgPCFilterSwitch, Value(kAGEmptyMessage));
  EXPECT_EQ(page->stepView()->currentStep(), 4u);
  EXPECT_EQ(statuses(page->stepView()), (std::vector<uint64_t>{2, 2, 2, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(page->stepView()->indexViews()[i]->imageView()->isHidden());
  EXPECT_TRUE(page->stepView()->indexViews()[3]->imageView()->isHidden());
  // The row jumped over steps 2 and 3, yet just step 1 is announced.
  EXPECT_EQ(stepsPosted(), std::vector<int64_t>{1});
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-newer-guide-step4").empty());

  // Step 4: Linux has no Automation permission: the step is done, and nothing is opened.
  click(page->enableButton());
  EXPECT_EQ(log.count("usage report: event 3012"), 1u);
  ASSERT_TRUE(waitUntil([&] { return page->isShowingSuccess(); }));
  EXPECT_TRUE(workspace.opens().empty());
  EXPECT_EQ(stepsPosted(), (std::vector<int64_t>{1, 4}));
  // One past the last step, which leaves no bubble current.
  EXPECT_EQ(page->stepView()->currentStep(), 5u);
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("青少年守护开启成功"));
  EXPECT_EQ(page->enableButton()->text(), QStringLiteral("好的"));
  EXPECT_FALSE(page->successImageView()->isHidden());
  // 283 / 2 is 141 in whole numbers, so the left edge is 299.
  EXPECT_EQ(page->successImageView()->geometry(), QRect(440 - 283 / 2, 67, 283, 283));
  // The casts give the braced list one element type, without which the loop would not compile.
  for (QWidget* gone : {static_cast<QWidget*>(page->skipButton()), static_cast<QWidget*>(page->stepView()),
                        static_cast<QWidget*>(page->detailLabel()), page->guideStackView()})
    EXPECT_TRUE(gone->isHidden()) << gone->objectName().toStdString();
  EXPECT_EQ(page->titleLabel()->geometry().top(), 67 + 283 + 8);
  // With the picture above, the button moves down to 67 + 283 + 8 + 28 + 50 = 436 from 421.
  EXPECT_EQ(page->enableButton()->geometry(), QRect(350, 67 + 283 + 8 + 28 + 50, 180, 50));
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-newer-guide-success").empty());

  // "好的": the guide ends; the binding turned the mode on, so the window shows the main page.
  ASSERT_TRUE(AGPCMCommonManager().setState(true, std::nullopt));
  click(page->enableButton());
  EXPECT_EQ(log.count("usage report: event 3024"), 1u);
  EXPECT_EQ(finishes(), 1u);
  settle();
  ASSERT_TRUE(content<AGPCMMainViewController>());
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-main-after-guide").empty());
}

TEST_F(PermissionTest, SkippingEndsTheGuideWithoutEnablingAnythingAndAnIntroductionComesBack) {
  AGPCMPermissionView* page = fourSteps();
  ASSERT_TRUE(page);
  click(page->skipButton());
  EXPECT_EQ(finishes(), 1u);
  EXPECT_TRUE(stepsPosted().empty());
  EXPECT_TRUE(sentWithId(kAGMsgPCFilterSwitch).empty());
  EXPECT_EQ(log.count("usage report: event 3011"), 0u);
  EXPECT_EQ(log.count("usage report: event 3024"), 0u);
  settle();
  // The mode is still off: a fresh introduction page.
  ASSERT_TRUE(content<AGPCMGuideViewController>());
  // The first report is from the introduction that fourSteps() opened, the second from the new
  // one.
  EXPECT_EQ(log.count("usage report: event 3004"), 2u);
}

TEST_F(PermissionTest, AFailedStepShowsTheToastOfItsErrorAndStaysWhereItWas) {
  AGPCMPermissionView* page = fourSteps();
  ASSERT_TRUE(page);
  // Domain and code choose the toast together. Code 5 has a text of its own in one domain and the
  // general text in another, and so does 1003; the general text ends with the domain and code.
  struct Case {
    const char* domain;
    int64_t code;
    const char* tips;
    int type;
  } cases[] = {{"NEFilterErrorDomain", 5, "开启失败，需允许过滤网页内容", 2},
               {"AGNetworkFilterActivationErrorDomain", 1003, "插件被阻止，请前往系统设置的安全性与隐私，在“通用”中允许AGMonitor载入", 0},
               {"NEFilterErrorDomain", 4, "开启失败，请稍后再试:NEFilterErrorDomain 4", 2},
               {"AGNetworkFilterActivationErrorDomain", 5, "开启失败，请稍后再试:AGNetworkFilterActivationErrorDomain 5", 2},
               {"SomeOtherDomain", 1003, "开启失败，请稍后再试:SomeOtherDomain 1003", 2}};
  // All cases share one page, which works because a failure leaves the step at 1 and the button
  // ready to ask again.
  for (auto& c : cases) {
    // Made anew before each click so that it counts this round's error alone; two cases share a
    // domain and would otherwise add up.
    LogWaiter errors;
    click(page->enableButton());
    answer(kAGMsgPCFilterSwitch, Value(std::make_shared<platform::ErrorObject>(platform::Error(c.domain, c.code))));
    ASSERT_FALSE(toasts().empty()) << c.domain;
    EXPECT_EQ(toasts().back().tips, QString::fromUtf8(c.tips));
    EXPECT_EQ(toasts().back().type, c.type) << c.tips;
    EXPECT_EQ(toasts().back().parentWindow, "AGPCMWindowController");
    // The toast is centred on the screen, not on the window that is its parent.
    EXPECT_EQ(toasts().back().center, pcm->window()->screen()->geometry().center());
    EXPECT_EQ(page->stepView()->currentStep(), 1u) << c.tips;
    EXPECT_EQ(errors.count(std::string("Permission enable error: Error Domain=") + c.domain), 1u) << c.domain;
  }
  EXPECT_TRUE(stepsPosted().empty());

  // No answer at all: nothing moves, and another click asks again.
  size_t asked = sentWithId(kAGMsgPCFilterSwitch).size();
  click(page->enableButton());
  EXPECT_EQ(sentWithId(kAGMsgPCFilterSwitch).size(), asked + 1);
  EXPECT_EQ(page->stepView()->currentStep(), 1u);

  // Step 4 hands nothing to the desktop, so a desktop that cannot open addresses does not keep it.
  answer(kAGMsgPCFilterSwitch, Value(kAGEmptyMessage));
  ASSERT_EQ(page->stepView()->currentStep(), 4u);
  workspace.setOpenURLError(platform::Error("AGWorkspaceErrorDomain", 2));
  click(page->enableButton());
  EXPECT_TRUE(page->isShowingSuccess());
  EXPECT_TRUE(workspace.opens().empty());
  EXPECT_EQ(stepsPosted(), (std::vector<int64_t>{1, 4}));
  workspace.setOpenURLError(std::nullopt);
}

TEST_F(PermissionTest, OnOlderSystemsTheAutomationOnlyGuideSaysItIsDoneThenEndsAndClosesItsWindow) {
  // Has to be in place before the window opens and the binding succeeds, since the system version
  // decides which guide follows. It lasts until the end of the test.
  platform::app::ScopedOSVersion os({10, 15, 7});
  open();
  auto* intro = content<AGPCMGuideViewController>();
  ASSERT_TRUE(intro);
  // Without the agreement ticked the enable button shows a toast and no code window, and there
  // would be no binding to answer.
  click(intro->guideView()->checkbox());
  click(intro->guideView()->enableButton());
  // The monitor reports the device as bound, which is what brings up the permission window asked
  // for next.
  answer(kAGMsgPCBindPoll, Value(true));
  AGCommonTipsWindowController* tips = intro->permissionWindowController();
  ASSERT_TRUE(tips);
  auto* controller = qobject_cast<AGPCMPermissionViewController*>(tips->displayedViewController());
  auto* page = qobject_cast<AGPCMAutomanticPermissionView*>(controller->permissionPage());
  ASSERT_TRUE(page);
  EXPECT_EQ(agWindowStyleMask(tips->window()), kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
  EXPECT_FALSE(agTitleVisible(tips->window()));
  // The page begins at 4, the Automation step's number in the four-step guide, so both guides
  // announce that step alike.
  EXPECT_EQ(page->currentStep(), 4);
  EXPECT_EQ(page->size(), QSize(435, 342));
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Linux无自动化权限，网页访问时长由监控程序统计，无需授权"));
  EXPECT_EQ(page->titleLabel()->font().pixelSize(), 16);
  EXPECT_EQ(page->titleLabel()->geometry().top(), 30);
  EXPECT_NEAR(page->titleLabel()->geometry().center().x(), 217, 1);
  EXPECT_EQ(page->imageView()->geometry(), QRect(435 / 2 - 121, agBottom(page->titleLabel()) + 18, 242, 212));
  EXPECT_EQ(AGAssets::recordedAsset(page->imageView(), "image"), "icon_pcm_guide_automantic");
  EXPECT_EQ(page->enableButton()->text(), QStringLiteral("下一步"));
  // 435 / 2 is 217, so the left edge is 217 - 50 = 167, and the top is 342 - 16 - 32 = 294.
  EXPECT_EQ(page->enableButton()->geometry(), QRect(435 / 2 - 50, 342 - 16 - 32, 100, 32));
  EXPECT_EQ(page->enableButton()->font().weight(), QFont::Bold);
  EXPECT_FALSE(grabToPng(tips->window(), "pcm-older-guide-automation").empty());

  // The first click does the Automation step, which opens nothing here: success, and the window
  // grows to 389.
  QRect before = tips->window()->geometry();
  click(page->enableButton());
  ASSERT_TRUE(waitUntil([&] { return page->isShowingSuccess(); }));
  EXPECT_TRUE(workspace.opens().empty());
  EXPECT_EQ(stepsPosted(), std::vector<int64_t>{4});
  EXPECT_EQ(page->currentStep(), 5);
  EXPECT_EQ(page->size(), QSize(435, 389));
  EXPECT_EQ(tips->window()->size(), QSize(435, 389));
  EXPECT_EQ(tips->window()->geometry().top(), before.top());
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("青少年守护开启成功"));
  EXPECT_EQ(page->enableButton()->text(), QStringLiteral("好的"));
  EXPECT_EQ(AGAssets::recordedAsset(page->imageView(), "image"), "icon_pcm_permission_success");
  EXPECT_EQ(page->imageView()->geometry(), QRect(435 / 2 - 104, 51, 208, 208));
  EXPECT_EQ(page->enableButton()->geometry(), QRect(435 / 2 - 50, 389 - 24 - 32, 100, 32));
  EXPECT_EQ(agBottom(page->titleLabel()), agTop(page->enableButton()) - 44);
  EXPECT_FALSE(grabToPng(tips->window(), "pcm-older-guide-success").empty());

  // The second ends the guide and closes its own window; the mode is on, so the main page shows.
  ASSERT_TRUE(AGPCMCommonManager().setState(true, std::nullopt));
  // Closing may delete the window. The QPointer then becomes null, so the check below accepts a
  // window that is gone as well as one that is hidden.
  QPointer<QWidget> tipsWindow = tips->window();
  click(page->enableButton());
  EXPECT_EQ(log.count("usage report: event 3024"), 1u);
  EXPECT_EQ(finishes(), 1u);
  EXPECT_FALSE(tipsWindow && tipsWindow->isVisible());
  settle();
  EXPECT_TRUE(content<AGPCMMainViewController>());
}

TEST_F(PermissionTest, TheStepRowSpreadsItsBubblesAndLinesOverItsWidth) {
  AGPCMStepView row(4);
  row.resize(634, 24);
  row.show();
  // Four bubbles of 24 take 96 pixels, and the other 538 are shared by three gaps of about 179.33.
  double gap = (634 - 96) / 3.0;
  ASSERT_EQ(row.indexViews().size(), 4u);
  ASSERT_EQ(row.lineViews().size(), 3u);
  for (int i = 0; i < 4; ++i) {
    // Each left edge is rounded from the exact position, not from the one before, so no error
    // builds up: 0, 203, 407, 610, and the last bubble ends exactly at 634.
    EXPECT_EQ(row.indexViews()[i]->geometry(), QRect(int(std::lround(i * (24 + gap))), 0, 24, 24));
    EXPECT_EQ(row.indexViews()[i]->titleLabel()->text(), QString::number(i + 1));
    EXPECT_EQ(AGAssets::recordedAsset(row.indexViews()[i], "background"), "color_blue");
  }
  // A line keeps 7 pixels clear of the bubble at either end: the lefts are 31, 234 and 438, the
  // width is 165 after rounding.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(row.lineViews()[i]->geometry(),
              QRect(int(std::lround(i * (24 + gap) + 24 + 7)), 12, int(std::lround(gap - 14)), 1));
  // The current step moves on up to one past the last, and back down to 0 at the lowest.
  for (int i = 0; i < 6; ++i) row.nextStep();
  EXPECT_EQ(row.currentStep(), 5u);
  EXPECT_EQ(statuses(&row), (std::vector<uint64_t>{2, 2, 2, 2}));
  row.setCurrentStep(2);
  EXPECT_EQ(statuses(&row), (std::vector<uint64_t>{2, 0, 1, 1}));
  // Two calls would reach 0 from step 2; the other two must leave it there. At 0 no bubble is
  // current and all are still ahead.
  for (int i = 0; i < 4; ++i) row.previousStep();
  EXPECT_EQ(row.currentStep(), 0u);
  EXPECT_EQ(statuses(&row), (std::vector<uint64_t>{1, 1, 1, 1}));

  // A row of one step has its bubble at the left and no line.
  AGPCMStepView one(1);
  one.resize(200, 24);
  one.show();
  ASSERT_EQ(one.indexViews().size(), 1u);
  EXPECT_TRUE(one.lineViews().empty());
  EXPECT_EQ(one.indexViews()[0]->geometry(), QRect(0, 0, 24, 24));
}
