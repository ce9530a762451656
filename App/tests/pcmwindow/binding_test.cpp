// The parental-control window and the binding: the introduction page and its layout, the agreement
// and its links, the QR window with the back end's image, the monitor's answers to the bind polling
// (the time-out on the virtual clock, the permission guide on both systems, a late YES), the code
// window's failures and the polling switched off when the page goes.
#include <QBuffer>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "App/ParentalControlMode/Guide/AGPCMAgreementLinks.h"
#include "App/ParentalControlMode/Guide/AGPCMAutomanticPermissionView.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideView.h"
#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMIntroductionView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionView.h"
#include "App/ParentalControlMode/Guide/AGPCMPermissionViewController.h"
#include "App/ParentalControlMode/Guide/AGPCMProductView.h"
#include "App/ParentalControlMode/Guide/AGPCMQRCodeViewController.h"
#include "App/ParentalControlMode/Request/AGPCMDatabase.h"
#include "App/tests/pcmwindow/PCMWindowTesting.h"
#include "frameworks/AGCommon/Client/AGSharedState.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGCommonTipsWindowController.h"
#include "frameworks/AGCommon/UI/AGProgressIndicator.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "frameworks/JXUICommon/VXControls.h"
#include "platform/app/OSVersion.h"
#include "platform/clock/Clock.h"

using namespace pcmwindowtest;
using platform::Value;

namespace {

// A picture the back end is seeded with, so that the window's code can be compared with it.
QImage seededCode() {
  // RGB32 is also the format the window's image is converted to before the two are compared.
  // QImage's == returns false for images of different formats, so the two must stay in step.
  QImage image(116, 116, QImage::Format_RGB32);
  image.fill(Qt::white);
  // Paints slanting stripes in cells of 8 by 8 pixels: a cell is blue when its column plus its row
  // divides by 3. Pixel (0, 0) has sum 0 and is blue, (8, 0) has 1 and stays white, (16, 8) has 2
  // + 1 = 3 and is blue. A mirrored, shifted or scaled copy would therefore differ from the seed.
  for (int y = 0; y < 116; ++y)
    for (int x = 0; x < 116; ++x)
      if (((x / 8) + (y / 8)) % 3 == 0) image.setPixel(x, y, qRgb(20, 40, 200));
  return image;
}

// PNG loses nothing, so the decoded picture can be compared pixel by pixel. The base64 alphabet
// has no quote or backslash, so the result can be pasted into a JSON string without escaping.
std::string base64Png(const QImage& image) {
  QByteArray bytes;
  // The buffer writes into bytes through a pointer, so bytes is declared first and outlives it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

// The addresses of the links of a rich text, in order.
std::vector<std::string> linksOf(const QString& html) {
  // Parses the text into a document and walks its blocks and their fragments. A fragment is a run
  // of characters with one format, so a link in a single format gives one entry, while one that
  // was partly bold would give several.
  QTextDocument doc;
  doc.setHtml(html);
  std::vector<std::string> out;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isAnchor()) out.push_back(it.fragment().charFormat().anchorHref().toStdString());
  return out;
}

// Adds to the shared fixture the two steps these tests begin with: reaching the introduction page
// and opening the code window from it. Payloads sent, toasts and openings are still read through
// the base class.
class BindingTest : public PCMWindowTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp leaves that function only, so the next line still runs;
    // gtest then skips the test body.
    PCMWindowTest::SetUp();
    std::filesystem::remove(AGPCMDatabase::defaultFilePath());  // every test asks the back end afresh
  }
  // Null when no window is open or when the window shows another page, because content() casts the
  // current page. Tests use this to tell whether the introduction was replaced.
  AGPCMGuideViewController* guide() { return content<AGPCMGuideViewController>(); }
  // Ticks the agreement and clicks "扫码开启"; the QR window, once its code came.
  AGPCMQRCodeViewController* openCode(bool waitForImage = true) {
    // Without an introduction page the result is null, which callers check with ASSERT_TRUE before
    // they use it.
    AGPCMGuideView* v = guide() ? guide()->guideView() : nullptr;
    if (!v) return nullptr;
    // A click toggles the box, so it is clicked only when it is not ticked yet; a second click
    // would withdraw the agreement and the button would answer with a toast instead of a code.
    if (v->checkbox()->state() != VXCheckboxButton::On) click(v->checkbox());
    click(v->enableButton());
    // click() has already run the main queue and the event loop, so the controller can be read at
    // once. Its image may still be on the way, because that comes from the back end.
    AGPCMQRCodeViewController* qr = guide()->QRCodeViewController();
    if (qr && waitForImage) {
      // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
      // stand in a function that returns a pointer.
      EXPECT_TRUE(waitUntil([&] { return !qr->QRCodeImage().isNull(); }, 20000));
    }
    return qr;
  }
};

}  // namespace

// Goes through the page from top to bottom. Most expected positions are computed from the element
// before, so a label that grows with its font moves what follows without breaking the checks,
// while a wrong gap is still found.
TEST_F(BindingTest, WithTheModeOffTheWindowShowsTheIntroductionAsLaidOut) {
  AGPCMWindowController& w = open();
  EXPECT_EQ(w.window()->size(), QSize(880, 540));
  // The point that open() passes to the controller: the window is placed by its centre, not by its
  // corner.
  EXPECT_EQ(agWindowCenter(w.window()), QPoint(640, 400));
  EXPECT_EQ(agWindowStyleMask(w.window()),
            kAGWindowTitled | kAGWindowClosable | kAGWindowMiniaturizable | kAGWindowFullSizeContentView);
  EXPECT_TRUE(agTitlebarAppearsTransparent(w.window()));
  EXPECT_TRUE(agTitleVisible(w.window()));
  EXPECT_TRUE(agIsMovableByWindowBackground(w.window()));
  ASSERT_TRUE(guide());
  EXPECT_EQ(guide()->geometry(), QRect(0, 0, 880, 540));
  EXPECT_EQ(AGAssets::recordedAsset(guide()->backgroundImageView(), "image"), "bg_main");
  EXPECT_EQ(guide()->backgroundImageView()->geometry(), QRect(0, 0, 880, 540));
  EXPECT_EQ(log.count("usage report: event 3004"), 1u);

  AGPCMGuideView* v = guide()->guideView();
  EXPECT_EQ(v->iconImageView()->geometry(), QRect(0, 32, 368, 368));
  EXPECT_EQ(AGAssets::recordedAsset(v->iconImageView(), "image"), "icon_pcm_guide");
  struct Text {
    QLabel* label;
    const char* text;
    int pixelSize;
    const char* colour;
  } texts[] = {{v->titleLabel(), "全方位守护孩子健康成长", 32, "color_black"},
               {v->detailLabel(), "让家长更了解孩子使用数字设备喜好与习惯", 16, "color_gray"}};
  // The last check compares the height a label got with the height its text asks for, so a larger
  // font in a label of fixed height would fail here.
  for (auto& t : texts) {
    EXPECT_EQ(t.label->text(), QString::fromUtf8(t.text));
    EXPECT_EQ(t.label->font().pixelSize(), t.pixelSize) << t.text;
    EXPECT_EQ(AGAssets::recordedAsset(t.label, "textColor"), t.colour) << t.text;
    EXPECT_GE(t.label->height(), t.label->sizeHint().height()) << "cut: " << t.text;
  }
  // Left = the icon's right + 26, right 25 from the page's edge; each below the one before.
  EXPECT_EQ(v->titleLabel()->geometry().topLeft(), QPoint(394, 120));
  EXPECT_EQ(agRight(v->titleLabel()), 880 - 25);
  EXPECT_EQ(v->detailLabel()->geometry().left(), 394);
  EXPECT_EQ(agRight(v->detailLabel()), 880 - 25);
  EXPECT_EQ(agTop(v->detailLabel()), agBottom(v->titleLabel()) + 13);
  // The button hangs from the detail label's bottom, and the checkbox and the agreement text
  // follow in the same chain. The left edge stays at 394 for all but the agreement text, which
  // starts at 394 + 14 + 5 = 413.
  EXPECT_EQ(v->enableButton()->geometry(), QRect(394, agBottom(v->detailLabel()) + 20, 135, 50));
  EXPECT_EQ(v->enableButton()->text(), QStringLiteral("扫码开启"));
  EXPECT_EQ(v->enableButton()->font().pixelSize(), 24);
  EXPECT_EQ(v->enableButton()->buttonStyle(), 0);
  EXPECT_EQ(v->checkbox()->geometry(), QRect(394, agBottom(v->enableButton()) + 20, 14, 14));
  EXPECT_EQ(v->checkbox()->state(), VXCheckboxButton::Off);
  EXPECT_TRUE(v->checkbox()->text().isEmpty());
  EXPECT_EQ(v->privacyLabel()->geometry(), QRect(agRight(v->checkbox()) + 5, agTop(v->checkbox()), 440, 60));
  // Its first line (19 high) is level with the box.
  EXPECT_NEAR(agTop(v->privacyLabel()) + 19 / 2.0, agCenterY(v->checkbox()), 3);
  EXPECT_NE(v->privacyLabel()->text().indexOf("line-height:19px"), -1);
  // The label holds HTML, so the markup is stripped before the wording is compared; the links
  // themselves are checked in the next test.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(v->privacyLabel()->text()).toPlainText(),
            QStringLiteral("同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》"));
  EXPECT_TRUE(v->privacyLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The product name is placed from the right edge: 880 - 14 - 200 puts its left at 666.
  EXPECT_EQ(v->productView()->geometry(), QRect(880 - 14 - 200, 25, 200, 18));
  EXPECT_EQ(v->productView()->title(), QStringLiteral("Aegiron - 青少年守护"));
  EXPECT_EQ(v->productView()->titleLabel()->font().pixelSize(), 13);
  EXPECT_EQ(v->productView()->imageView()->geometry(), QRect(0, 1, 16, 16));
  EXPECT_EQ(AGAssets::recordedAsset(v->productView()->imageView(), "image"), "icon_small_logo");
  EXPECT_EQ(v->productView()->titleLabel()->geometry().left(), 21);
  EXPECT_GE(v->productView()->titleLabel()->width(), v->productView()->titleLabel()->sizeHint().width());

  // The strip keeps 25 on both sides (25 + 830 + 25 = 880) and ends 30 above the page's bottom, so
  // its top is at 390.
  EXPECT_EQ(v->functionStackView()->geometry(), QRect(25, 540 - 30 - 120, 830, 120));
  const struct {
    const char* title;
    const char* detail;
    const char* image;
  } tiles[] = {{"了解时长数据", "查看每日使用时长，\n养成良好使用习惯", "icon_pcm_guide_usage"},
               {"了解软件动态", "查看软件安装及使用情况，合理使用", "icon_pcm_guide_software"},
               {"了解设备动态", "查看设备开关机动态，异常情况早发现", "icon_pcm_guide_device"}};
  // Starts one spacing before zero, so that the first tile is expected at -10 + 10 = 0 and needs
  // no case of its own. With tiles 270 wide the left edges are 0, 280 and 560, and the last right
  // edge is 830, the strip's full width.
  int previousRight = -10;
  for (int i = 0; i < 3; ++i) {
    AGPCMIntroductionView* tile = v->functionView(i);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->titleLabel()->text(), QString::fromUtf8(tiles[i].title));
    EXPECT_EQ(tile->detailLabel()->text(), QString::fromUtf8(tiles[i].detail));
    EXPECT_EQ(AGAssets::recordedAsset(tile->imageView(), "image"), tiles[i].image);
    EXPECT_EQ(tile->geometry().left(), previousRight + 10) << "spacing 10";
    // (830 - 20) / 3 is 270; the tolerance of 1 leaves room for a layout that rounds.
    EXPECT_NEAR(tile->width(), (830 - 20) / 3, 1) << "equal widths";
    EXPECT_EQ(tile->height(), 120);
    previousRight = agRight(tile);
    EXPECT_EQ(tile->imageView()->geometry(), QRect(tile->width() - 10 - 100, 10, 100, 100));
    // The title fills what the picture leaves. In a tile 270 wide the picture starts at 160, so
    // the title is 160 - 10 - 20 = 130 wide.
    EXPECT_EQ(tile->titleLabel()->geometry(), QRect(20, 26, agLeft(tile->imageView()) - 10 - 20, 27));
    EXPECT_EQ(tile->titleLabel()->font().pixelSize(), 18);
    EXPECT_EQ(tile->titleLabel()->font().weight(), QFont::Bold);
    EXPECT_EQ(AGAssets::recordedAsset(tile->titleLabel(), "textColor"), "color_blue");
    EXPECT_EQ(tile->detailLabel()->geometry().topLeft(), QPoint(20, 26 + 27 + 7));
    EXPECT_EQ(tile->detailLabel()->width(), tile->titleLabel()->width());
    EXPECT_EQ(tile->detailLabel()->font().pixelSize(), 13);
    // The whole detail fits in the tile.
    EXPECT_GE(tile->detailLabel()->height(), tile->detailLabel()->heightForWidth(tile->detailLabel()->width()))
        << tiles[i].detail;
  }
  // Closes the chain of the loop: the three tiles and two gaps must use up the strip exactly.
  EXPECT_EQ(previousRight, 830);
  // Every picture the pages name is one of the bundle's.
  for (const char* name : {"bg_main", "icon_pcm_guide", "icon_pcm_guide_usage", "icon_pcm_guide_software",
                           "icon_pcm_guide_device", "icon_small_logo", "icon_check_white", "icon_pcm_permission_success",
                           "icon_pcm_guide_lock", "icon_pcm_guide_safety", "icon_pcm_guide_network_filter",
                           "icon_pcm_guide_automantic", "img_background"})
    EXPECT_FALSE(AGAssets::image(name, QSize(40, 40)).isNull()) << name;
  EXPECT_FALSE(grabToPng(w.window(), "pcm-introduction").empty());
}

TEST_F(BindingTest, TheAgreementLinksOpenTheirAddressesThroughTheDesktop) {
  // The usage agreement's address is set; the other two keep the built-in ones.
  ASSERT_TRUE(agstate::update(agstate::deviceStatePath(), [](platform::Dictionary& state) {
    state.set(Value("PCM"), Value(platform::Dictionary{{"usageAgreementURL", "https://legal.example.com/usage"},
                                                       {"privacyGuideURL", ""}}));
  }));
  // The window opens after the state is written, so the page is built with the address set above.
  open();
  ASSERT_TRUE(guide());
  QLabel* text = guide()->guideView()->privacyLabel();
  auto links = linksOf(text->text());
  ASSERT_EQ(links, (std::vector<std::string>{"https://legal.example.com/usage", AGPCMAgreementLinks::kDefaultPrivacyGuide,
                                             AGPCMAgreementLinks::kDefaultChildrenPrivacy}));
  // Emits the label's signal directly, which spares the test from finding where each link is
  // drawn. The recording workspace installed by the fixture notes the openings, so no browser
  // starts.
  for (const std::string& link : links) emit text->linkActivated(QString::fromStdString(link));
  auto opens = workspace.opens();
  ASSERT_EQ(opens.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(opens[i].kind, "url");
    EXPECT_EQ(opens[i].target, links[i]);
  }
  // Neither SetUp resets this state, so the entry is emptied here; otherwise later tests would
  // meet the address set above.
  ASSERT_TRUE(agstate::update(agstate::deviceStatePath(),
                              [](platform::Dictionary& state) { state.set(Value("PCM"), Value(platform::Dictionary{})); }));
}

TEST_F(BindingTest, AClickWithoutTheAgreementShowsItsToastAndNoCodeWindow) {
  AGPCMWindowController& w = open();
  click(guide()->guideView()->enableButton());
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_EQ(toasts()[0].tips, QStringLiteral("请先同意《使用协议》，《隐私保护指引》和《儿童隐私保护声明》"));
  EXPECT_EQ(toasts()[0].type, 0);
  EXPECT_EQ(toasts()[0].center, agWindowCenter(w.window()));
  EXPECT_EQ(toasts()[0].parentWindow, "AGPCMWindowController");
  // The refusal must stop the whole chain: no controller, no presented window and no poll request
  // to the monitor.
  EXPECT_FALSE(guide()->QRCodeViewController());
  EXPECT_TRUE(guide()->presentedViewControllers().empty());
  EXPECT_TRUE(sentWithId(kAGMsgPCBindPoll).empty());
  // The click itself is reported as 3002 even when it is refused. Event 3003 is expected only in
  // the next test, where the code window opens.
  EXPECT_EQ(log.count("usage report: event 3002"), 1u);
  EXPECT_EQ(log.count("usage report: event 3003"), 0u);
}

TEST_F(BindingTest, WithTheAgreementTheCodeWindowShowsTheBackEndsImageCentredAndFixed) {
  const QImage code = seededCode();
  // The guid and the page name must be those the window asks with, or the back end would not match
  // the seeded picture to the request. The page name is checked against the controller further
  // down.
  std::string seed = R"({"qr":[{"guid":")" + guid() + R"(","page":"page-bind/bind/index","png":")" + base64Png(code) + R"("}]})";
  ASSERT_EQ(server().post("/seed", seed).status, 200);
  // The answer takes a moment, so the spinner is seen.
  ASSERT_EQ(server().post("/knob", R"({"knob":"delay","cmd":4840,"times":1,"seconds":0.5})").status, 200);
  AGPCMWindowController& w = open();
  // Called with false to get the controller back while the delayed answer is still on its way;
  // waiting for the image would skip the state checked next.
  AGPCMQRCodeViewController* qr = openCode(false);
  ASSERT_TRUE(qr);
  // Until the code comes the spinner turns in its place.
  EXPECT_FALSE(qr->imageView()->isVisible());
  EXPECT_TRUE(qr->progressIndicator()->isVisible());
  EXPECT_TRUE(qr->progressIndicator()->isAnimating());
  EXPECT_EQ(qr->progressIndicator()->geometry().center(), qr->imageView()->geometry().center());
  ASSERT_TRUE(waitUntil([&] { return !qr->QRCodeImage().isNull(); }, 20000));
  // A decoded PNG may come in another pixel format, so it is brought to the seed's format first.
  EXPECT_EQ(qr->QRCodeImage().convertToFormat(QImage::Format_RGB32), code);
  EXPECT_TRUE(qr->imageView()->isVisible());
  EXPECT_FALSE(qr->progressIndicator()->isVisible());
  EXPECT_FALSE(qr->progressIndicator()->isAnimating());
  EXPECT_EQ(log.count("usage report: event 3003"), 1u);

  QWidget* window = qr->window();
  // The controller is itself a widget inside the window, so the size, style and position below are
  // read from the window and not from qr.
  ASSERT_NE(window, qr);
  EXPECT_EQ(window->size(), QSize(350, 350));
  EXPECT_EQ(agWindowCenter(window), agWindowCenter(w.window()));
  EXPECT_EQ(window->windowModality(), Qt::WindowModal);
  EXPECT_EQ(window->parentWidget(), w.window());
  EXPECT_EQ(agWindowStyleMask(window), kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
  EXPECT_FALSE(agTitleVisible(window));
  EXPECT_TRUE(agTitlebarAppearsTransparent(window));
  EXPECT_FALSE(agIsMovable(window));
  EXPECT_EQ(guide()->presentedViewControllers(), std::vector<QWidget*>{qr});
  EXPECT_EQ(qr->pageDesintation(), QStringLiteral("page-bind/bind/index"));
  EXPECT_EQ(qr->titleLabel()->text(), QStringLiteral("请家长使用Natter扫码开启功能"));
  EXPECT_EQ(qr->titleLabel()->font().pixelSize(), 14);
  EXPECT_EQ(qr->titleLabel()->geometry().top(), 50);
  EXPECT_EQ(qr->titleLabel()->geometry().center().x(), 175);
  // 350 - 68 - 170 = 112 is the image's top, leaving 68 below it. Across, 90 + 170 / 2 = 175 is
  // the middle of the window, the same value the title is centred on.
  EXPECT_EQ(qr->imageView()->geometry(), QRect(90, 350 - 68 - 170, 170, 170));
  // The monitor is asked to poll the binding, once.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll), std::vector<Value>{Value(true)});

  // A drag on the background moves the parental-control window, never the code window.
  QPoint before = window->pos();
  drag(window, QPoint(20, 330), QPoint(40, 30));
  EXPECT_EQ(window->pos(), before);
  EXPECT_FALSE(grabToPng(window, "pcm-qrcode").empty());
  // The code window is window-modal over the parental-control window, so it is closed before its
  // parent is dragged.
  qr->window()->close();
  settle();
  QPoint pcmBefore = w.window()->pos();
  drag(w.window(), QPoint(200, 470), QPoint(40, 30));
  EXPECT_EQ(w.window()->pos(), pcmBefore + QPoint(40, 30));
  // Later tests see the back end's own drawing again.
  ASSERT_EQ(server().post("/seed", R"({"qr":[{"guid":")" + guid() + R"(","page":"page-bind/bind/index","text":")" + guid() +
                                       R"(|page-bind/bind/index"}]})")
                .status,
            200);
}

TEST_F(BindingTest, ABindThatTimesOutToastsAndClosesTheCodeWindowTwoSecondsLaterOnTheClock) {
  open();
  AGPCMQRCodeViewController* qr = openCode();
  ASSERT_TRUE(qr);
  // A QPointer turns null when its widget is destroyed, so the last check on the window holds
  // whether closing hides it or deletes it.
  QPointer<QWidget> window = qr->window();
  EXPECT_FALSE(grabToPng(window, "pcm-qrcode-backend").empty());  // the back end's own drawing
  // The virtual clock goes in after the image has come, so the request and its wait ran on the
  // ordinary clock, and before the answer, so that the closing delay starts on the clock the test
  // advances.
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  answer(kAGMsgPCBindPoll, Value(false));
  ASSERT_FALSE(toasts().empty());
  EXPECT_EQ(toasts().back().tips, QStringLiteral("绑定Natter超时，请重试"));
  EXPECT_EQ(toasts().back().type, 2);
  EXPECT_EQ(toasts().back().parentWindow, window->objectName());
  // This toast is centred on the screen, unlike the agreement's toast, which is centred on the
  // window.
  EXPECT_EQ(toasts().back().center, window->screen()->geometry().center());
  // The two steps bracket the delay: at 1.9 s the window must still be open, at 1.9 + 0.1 = 2.0 s
  // it must be closed. Nothing waits in real time.
  clock->advance(platform::clock::seconds(1.9));
  settle();
  EXPECT_TRUE(window->isVisible()) << "closed before 2.0 s";
  clock->advance(platform::clock::seconds(0.1));
  settle();
  EXPECT_FALSE(window && window->isVisible()) << "still open 2.0 s after the toast";
  // The introduction stays and the user can start again.
  ASSERT_TRUE(guide());
  EXPECT_TRUE(guide()->presentedViewControllers().empty());
  // The box is not ticked again: the agreement given before the time-out still counts on the same
  // page.
  click(guide()->guideView()->enableButton());
  ASSERT_TRUE(guide()->QRCodeViewController());
  EXPECT_NE(guide()->QRCodeViewController(), qr);
  EXPECT_TRUE(guide()->QRCodeViewController()->window()->isVisible());
  // Two requests to start and no request to stop between them. Closing the code window after a
  // time-out sends no false; that is sent when the introduction page goes away, and here the page
  // stays.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll), (std::vector<Value>{Value(true), Value(true)}));
}

TEST_F(BindingTest, OnNewerSystemsTheBindingPutsThePermissionGuideInTheWindow) {
  platform::app::ScopedOSVersion os({11, 0, 0});
  AGPCMWindowController& w = open();
  // Held weakly, as is the code window below, so that the test can see both destroyed and not
  // merely hidden.
  QPointer<AGPCMGuideViewController> page = guide();
  AGPCMQRCodeViewController* qr = openCode();
  ASSERT_TRUE(qr);
  QPointer<QWidget> codeWindow = qr->window();
  answer(kAGMsgPCBindPoll, Value(true));
  auto* permission = content<AGPCMPermissionViewController>();
  ASSERT_TRUE(permission);
  // Inside the parental-control window the guide is an ordinary page; the modal form belongs to
  // the guide in a window of its own, checked in the next two tests.
  EXPECT_FALSE(permission->isModalWindow());
  EXPECT_TRUE(qobject_cast<AGPCMPermissionView*>(permission->permissionPage()));
  EXPECT_EQ(permission->window(), w.window());
  EXPECT_EQ(permission->geometry(), QRect(0, 0, 880, 540));
  EXPECT_EQ(log.count("usage report: event 3010"), 1u);
  settle();
  EXPECT_FALSE(page);
  EXPECT_FALSE(codeWindow);  // the code window and the page are gone
  // The page that went switched the bind polling off.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll), (std::vector<Value>{Value(true), Value(false)}));
  // The guide styles the window it is in: no minimise button any more.
  EXPECT_EQ(agWindowStyleMask(w.window()), kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
  // In Qt, changing the flags of a visible window hides it until it is shown again. The wait
  // therefore asks for both: the minimise hint gone and the window back on screen.
  EXPECT_TRUE(waitUntil([&] { return w.window()->isVisible() && !(w.window()->windowFlags() & Qt::WindowMinimizeButtonHint); }));
  EXPECT_FALSE(grabToPng(w.window(), "pcm-newer-guide-after-binding").empty());
}

TEST_F(BindingTest, OnOlderSystemsTheBindingOpensTheGuideInAWindowOfItsOwn) {
  platform::app::ScopedOSVersion os({10, 15, 7});
  AGPCMWindowController& w = open();
  AGPCMGuideViewController* page = guide();
  ASSERT_TRUE(openCode());
  answer(kAGMsgPCBindPoll, Value(true));
  // The introduction stays behind the guide's own window.
  EXPECT_EQ(guide(), page);
  EXPECT_TRUE(page->presentedViewControllers().empty());
  AGCommonTipsWindowController* tips = page->permissionWindowController();
  ASSERT_TRUE(tips);
  auto* permission = qobject_cast<AGPCMPermissionViewController*>(tips->displayedViewController());
  ASSERT_TRUE(permission);
  EXPECT_TRUE(permission->isModalWindow());
  // The system version picks the kind of page: this one on 10.15.7, AGPCMPermissionView on 11.0.0
  // and 12.0.0 in the neighbouring tests.
  EXPECT_TRUE(qobject_cast<AGPCMAutomanticPermissionView*>(permission->permissionPage()));
  EXPECT_TRUE(tips->window()->isVisible());
  EXPECT_EQ(tips->window()->size(), QSize(435, 342));
  EXPECT_EQ(agWindowCenter(tips->window()), agWindowCenter(w.window()));
  EXPECT_FALSE(agIsMovable(tips->window()));
  EXPECT_EQ(AGWindowActivity::keyAndFrontWindows().back(), tips->window()->objectName());
  // No false follows here, unlike on newer systems, because the introduction page stays alive
  // behind the guide.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll), std::vector<Value>{Value(true)});
  EXPECT_FALSE(grabToPng(tips->window(), "pcm-older-guide-after-binding").empty());
}

TEST_F(BindingTest, AnIntroductionOutsideTheParentalControlWindowGivesTheGuideAWindowOfItsOwn) {
  platform::app::ScopedOSVersion os({12, 0, 0});
  AGPCMGuideViewController page;
  // Calls the step after a successful binding directly, on a page that no parental-control window
  // holds. With no window to put the guide into, it opens its own even on a system where it would
  // otherwise replace the page.
  page._showPermissionViewController();
  ASSERT_TRUE(page.permissionWindowController());
  auto* permission = qobject_cast<AGPCMPermissionViewController*>(page.permissionWindowController()->displayedViewController());
  ASSERT_TRUE(permission);
  EXPECT_TRUE(permission->isModalWindow());
  EXPECT_TRUE(qobject_cast<AGPCMPermissionView*>(permission->permissionPage()));
  EXPECT_TRUE(page.permissionWindowController()->window()->isVisible());
}

TEST_F(BindingTest, AYesAfterTheUserClosedTheCodeWindowChangesNothing) {
  open();
  AGPCMGuideViewController* page = guide();
  AGPCMQRCodeViewController* qr = openCode(false);
  ASSERT_TRUE(qr);
  qr->window()->close();
  settle();
  EXPECT_TRUE(page->presentedViewControllers().empty());
  // The answer arrives after its window is gone. Closing the window counts as giving up, so
  // neither the page changes nor a guide opens, and event 3010, reported when the guide appears,
  // stays at zero.
  answer(kAGMsgPCBindPoll, Value(true));
  EXPECT_EQ(guide(), page);
  EXPECT_FALSE(page->permissionWindowController());
  EXPECT_EQ(log.count("usage report: event 3010"), 0u);
}

TEST_F(BindingTest, ATimeOutAfterTheUserClosedTheCodeWindowIsToldOnItsOwn) {
  open();
  AGPCMQRCodeViewController* qr = openCode(false);
  ASSERT_TRUE(qr);
  qr->window()->close();
  settle();
  // A late NO is treated differently from a late YES: the user still gets the toast, though it can
  // no longer be attached to the code window.
  answer(kAGMsgPCBindPoll, Value(false));
  ASSERT_FALSE(toasts().empty());
  EXPECT_EQ(toasts().back().tips, QStringLiteral("绑定Natter超时，请重试"));
  EXPECT_EQ(toasts().back().parentWindow, "") << "shown above a closed window";
  EXPECT_TRUE(guide()->presentedViewControllers().empty());
}

TEST_F(BindingTest, AWindowMadeWithoutACentreSitsOnTheFirstScreensCentre) {
  AGPCMWindowController plain;
  QRect screen = QGuiApplication::screens().first()->geometry();
  // Half the width and height: a screen of 1920 by 1080 gives (960, 540). QRect::center() would
  // give 959 and 539, because its right and bottom edges are 1919 and 1079.
  EXPECT_EQ(plain.centerPosition(), QPoint(screen.width() / 2, screen.height() / 2));
  EXPECT_TRUE(qobject_cast<AGPCMGuideViewController*>(plain.contentViewController()));
}

TEST_F(BindingTest, ClosingTheWindowSwitchesTheBindPollingOff) {
  open();
  ASSERT_TRUE(openCode(false));
  pcm->close();
  // Destroying the controller, followed by settle(), which also runs deferred deletions, takes the
  // introduction page away; the page's end is what sends the false expected below.
  pcm.reset();
  settle();
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll), (std::vector<Value>{Value(true), Value(false)}));
}

TEST_F(BindingTest, ACodeOfTheCallerShowsAtOnceAndAFailedRequestKeepsTheSpinnerWithAToast) {
  QImage local(120, 120, QImage::Format_RGB32);
  local.fill(qRgb(200, 30, 30));
  AGPCMQRCodeViewController own(local, QStringLiteral("Natter扫码进入家长管理小程序"));
  EXPECT_EQ(own.QRCodeImage(), local);
  // With an image handed in there is nothing to fetch, so no request is made and the spinner does
  // not start.
  EXPECT_FALSE(own.QRCodeRequest());
  EXPECT_FALSE(own.progressIndicator()->isAnimating());
  // isHidden() and not isVisible(): this controller is not shown, so isVisible() would be false
  // for all its children, while isHidden() tells whether a child was hidden on purpose.
  EXPECT_TRUE(own.progressIndicator()->isHidden());
  EXPECT_FALSE(own.imageView()->isHidden());

  // The back end refuses the code (retCode 5): the toast names the error, the spinner goes on.
  ASSERT_EQ(server().post("/knob", R"({"knob":"reply","cmd":4840,"times":1,"fields":{"retCode":5,"msg":"busy"}})").status, 200);
  open();
  AGPCMQRCodeViewController* qr = openCode(false);
  ASSERT_TRUE(qr);
  // Waits for the toast, since the refused request brings no image to wait for.
  ASSERT_TRUE(waitUntil([&] { return !toasts().empty(); }, 20000));
  // The text carries the back end's message, busy, but the client's own error number 1001 in place
  // of the retCode 5 that was sent.
  EXPECT_EQ(toasts().back().tips, QStringLiteral("二维码获取失败：服务器拒绝了请求：busy（1001），请稍后再试"));
  EXPECT_EQ(toasts().back().type, 2);
  EXPECT_EQ(toasts().back().parentWindow, qr->window()->objectName());
  EXPECT_TRUE(qr->QRCodeImage().isNull());
  EXPECT_TRUE(qr->imageView()->isHidden());
  EXPECT_TRUE(qr->progressIndicator()->isVisible());
  EXPECT_TRUE(qr->progressIndicator()->isAnimating());
  // The log line includes a source line number that may change, so the two fixed parts around it
  // are searched for, and both must be in the same line.
  bool logged = false;
  for (const std::string& line : log.lines())
    logged |= line.find("Line[") != std::string::npos && line.find(" _requestQRCode QRCode gen error: ") != std::string::npos;
  EXPECT_TRUE(logged);
}
