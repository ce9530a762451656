// The guardian's letter and leaving the mode, offscreen against the channel's test back end: the
// letter fetched at load (its escaped line breaks, the built-in letter when there is none), the
// letter window and the page's dimming; the unbind code with and without the guardian's password,
// the password window's failures and its success, which ends the mode and closes the windows.
#include <QTextDocumentFragment>

#include "App/ParentalControlMode/Guide/AGPCMGuideViewController.h"
#include "App/ParentalControlMode/Main/AGPCMLetterViewController.h"
#include "App/ParentalControlMode/Main/AGPCMMainHeaderView.h"
#include "App/ParentalControlMode/Main/AGPCMMainViewController.h"
#include "App/ParentalControlMode/Main/AGPCMExitEntranceView.h"
#include "App/ParentalControlMode/Main/AGPCMUnbindCodeViewController.h"
#include "App/ParentalControlMode/Main/AGPCMUnbindPasswordViewController.h"
#include "App/tests/pcmwindow/PCMWindowTesting.h"
#include "frameworks/AGCommon/Client/AGStringHelpers.h"
#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGColor.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"

using namespace pcmwindowtest;
using platform::Value;

namespace {

// How many shown top-level windows hold a T.
template <class T>
int shownWindowsWith() {
  // A window that holds several T still adds only one, because the pointer is turned into a bool
  // by the && before it is summed. The search covers descendants only, so T has to be a child of
  // its window.
  int n = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) n += top->isVisible() && top->findChild<T*>();
  return n;
}

// Finds the T inside a shown window, or gives null when no shown window holds one. Qt promises no
// order for topLevelWidgets, so with two such windows open either may be returned. Callers close
// one before they look for the next, or ask the page for the controller instead.
template <class T>
T* shownController() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible())
      if (auto* c = top->findChild<T*>()) return c;
  return nullptr;
}

// The back end is asked without blocking: the channel's transfers run on this (the GUI) thread.
class LeavingTest : public PCMWindowTest {
 protected:
  // The guardian U-7 at the back end, bound to this device, with a letter and a password or none.
  void seedGuardian(const std::string& letterJson, const std::string& password) {
    // letterJson goes in as it is, so the caller passes a complete JSON string with its own
    // quotes: R"("")" is an empty letter. The password gets its quotes here, and its key is left
    // out altogether when it is empty, which is how a guardian without a password is seeded.
    std::string unionJson = R"({"unionId":"U-7","nickName":"妈妈","childName":"小明","letter":)" + letterJson +
                            (password.empty() ? std::string() : R"(,"password":")" + password + "\"") + "}";
    // A failed ASSERT leaves only this helper, and the calling test runs on. Seed before
    // openBound, since the page fetches the letter as it loads.
    ASSERT_EQ(server().post("/seed", R"({"unions":[)" + unionJson + R"(],"bindings":[{"guid":")" + guid() + R"(","unionId":"U-7"}]})").status,
              200);
  }
  // Puts the local state to bound and then opens the window, in that order, because the window
  // picks its page from that state. The result is null if another page came up, so tests assert on
  // it. This does not touch the back end; seedGuardian has to supply the same U-7 there.
  AGPCMMainViewController* openBound(const std::string& nick = "妈妈") {
    AGPCMBindInfo info;
    info.unionID = "U-7";
    info.childName = "小明";
    info.nickName = nick;
    EXPECT_TRUE(AGPCMCommonManager().setState(true, info));
    open();
    return content<AGPCMMainViewController>();
  }
  // The way out clicked: the unbind code, once the back end said whether a password exists.
  AGPCMUnbindCodeViewController* openUnbindCode(AGPCMMainViewController* page) {
    // The journal position is taken before the click, so an earlier request with the same command
    // cannot satisfy the wait below.
    int since = server().journalLast();
    QTest::mouseClick(page->exitEntranceView(), Qt::LeftButton, {}, QPoint(10, 10));
    settle();
    // The journal shows only that the question arrived. The second wait, for the request pointer
    // to clear, shows that the answer was handled. Without it a test could read passwordButton()
    // too early and take "not answered yet" for "no password".
    EXPECT_TRUE(waitUntil([&] { return !server().journal("kind=item&cmd=4845", since).empty(); }, 20000));
    auto* code = shownController<AGPCMUnbindCodeViewController>();
    if (code) { EXPECT_TRUE(waitUntil([&] { return !code->passwordExistRequest(); }, 20000)); }
    return code;
  }
  // Sends every key to the first field, even for six digits; the input view itself has to gather
  // them into one entry. The sixth digit submits, so there is no button to press afterwards.
  void type(AGPCMUnbindPasswordViewController* page, const char* digits) {
    QTest::keyClicks(page->inputView()->getFirstTextField(), QString::fromUtf8(digits));
    settle();
  }
};

}  // namespace

TEST_F(LeavingTest, TheFetchedLetterShowsWithItsLineBreaksAndThePageIsDimmedWhileItIsOpen) {
  // Two spellings of a line break are covered. In the raw string, \\n is JSON for a backslash
  // followed by the letter n, which the page has to turn into a break itself, while \n is JSON for
  // a real line feed. Both must come out as one line feed.
  seedGuardian(R"("第一行\\n第二行\n第三行")", "");
  int since = server().journalLast();
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return page->letterContent().has_value(); }, 20000));
  EXPECT_EQ(*page->letterContent(), "第一行\n第二行\n第三行");
  auto asked = server().journal("kind=item&cmd=4850", since);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("U-7"), std::string::npos);
  // The line is logged after a successful fetch too, in spite of the "error=" in its text, so
  // other tests use it as the sign that the fetch has ended.
  EXPECT_TRUE(log.count("preloadLetterContent error=") >= 1u);

  QTest::mouseClick(page->headerView()->letterImageView(), Qt::LeftButton);
  settle();
  auto* letter = shownController<AGPCMLetterViewController>();
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->letter(), QStringLiteral("第一行\n第二行\n第三行"));
  // The label holds HTML, where a bare line feed would show as a space. Turning it back into plain
  // text proves that the breaks survive in what is drawn.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(letter->contentLabel()->text()).toPlainText(), QStringLiteral("第一行\n第二行\n第三行"));
  QRect frame = pcm->window()->geometry();
  // The 320 by 350 letter window is centred on the parental-control window: half of each size is
  // taken off the middle. A 1000 by 700 frame at (0, 0) would put it at (340, 175).
  EXPECT_EQ(letter->window()->geometry(), QRect(frame.x() + frame.width() / 2 - 160, frame.y() + frame.height() / 2 - 175, 320, 350));
  EXPECT_EQ(letter->window()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(agWindowStyleMask(letter->window()), 32771u);
  EXPECT_TRUE(agTitlebarAppearsTransparent(letter->window()));
  EXPECT_FALSE(agTitleVisible(letter->window()));
  EXPECT_TRUE(agIsMovableByWindowBackground(letter->window()));
  EXPECT_EQ(letter->window()->palette().color(QPalette::Window), colorWithHex(0xD1E4FF));
  // Its texts.
  EXPECT_EQ(letter->titleLabel()->text(), QStringLiteral("给孩子的一封信"));
  EXPECT_EQ(letter->titleLabel()->font().pixelSize(), 18);
  EXPECT_EQ(AGAssets::recordedAsset(letter->titleLabel(), "textColor"), "color_blue");
  EXPECT_EQ(letter->titleLabel()->geometry().top(), 36);
  // One pixel of slack, as QRect::center rounds down: a label 100 wide at x 110 ends at pixel 209,
  // and its centre is reported as 159 rather than 160.
  EXPECT_NEAR(letter->titleLabel()->geometry().center().x(), 160, 1);
  EXPECT_EQ(letter->contentLabel()->geometry().top(), agBottom(letter->titleLabel()) + 20);
  EXPECT_EQ(letter->contentLabel()->geometry().left(), 20);
  EXPECT_EQ(letter->contentLabel()->width(), 280);
  // A single run means the whole letter has one style, so checking the first run checks all of the
  // text.
  ASSERT_EQ(letter->attributedLetterString().runs().size(), 1u);
  const AttrStyle& style = letter->attributedLetterString().runs()[0].style;
  EXPECT_EQ(style.color, colorWithHex(0x0040B7));
  EXPECT_EQ(style.pixelSize, 12);
  EXPECT_EQ(style.lineSpacing, 3);
  // The avatar sits 20 from the right and bottom edges, at (280, 310), and the name is placed
  // leftwards from it.
  EXPECT_EQ(letter->avatarView()->geometry(), QRect(320 - 20 - 20, 350 - 20 - 20, 20, 20));
  EXPECT_EQ(letter->nameLabel()->text(), QStringLiteral("来自妈妈"));
  EXPECT_EQ(agRight(letter->nameLabel()), agLeft(letter->avatarView()) - 10);
  // The page is dimmed beneath.
  QWidget* mask = page->existingLetterMaskView();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->parentWidget(), page);
  EXPECT_TRUE(mask->isVisible());
  EXPECT_EQ(mask->geometry(), page->rect());
  // Qt stacks siblings in the order of the child list, so the last child covers the others. A view
  // added to the page after the mask would stay undimmed and fail here.
  EXPECT_EQ(page->children().last(), mask) << "the mask is not on top";
  EXPECT_EQ(mask->palette().color(QPalette::Window), colorWithHex(0, 0.6));
  EXPECT_FALSE(grabToPng(letter->window(), "pcm-letter").empty());
  EXPECT_FALSE(grabToPng(pcm->window(), "pcm-letter-dimmed-page").empty());

  // Closing it takes the mask off; the next letter takes the same mask.
  letter->window()->close();
  settle();
  // The mask is taken out of the page but not deleted, which keeps this raw pointer usable and
  // lets the next letter put the same widget back.
  EXPECT_EQ(mask->parentWidget(), nullptr);
  EXPECT_FALSE(mask->isVisible());
  page->showLetter();
  settle();
  EXPECT_EQ(page->existingLetterMaskView(), mask);
  EXPECT_EQ(mask->parentWidget(), page);
  EXPECT_TRUE(mask->isVisible());
}

TEST_F(LeavingTest, ALongLetterReachesThePageWholeAndTheLogInPart) {
  std::string letter;
  // The character takes three bytes in UTF-8, so the letter is 100000 characters and 300000 bytes.
  // The byte count is what the log line below reports.
  for (int i = 0; i < 100000; ++i) letter += "好";
  seedGuardian("\"" + letter + "\"", "");
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return page->letterContent().has_value(); }, 20000));
  EXPECT_EQ(*page->letterContent(), letter);
  ASSERT_GE(log.count("preloadLetterContent error="), 1u);
  for (const std::string& line : log.lines()) {
    // The limit holds for every line logged so far, not just the fetch line, so a letter dumped
    // whole by another step fails as well.
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
    if (line.find("preloadLetterContent error=") != std::string::npos) {
      // The log keeps the first 200 characters, 600 bytes here, followed by the full length. The
      // cut has to fall between characters, or the line would end in a broken UTF-8 sequence.
      EXPECT_NE(line.find(letter.substr(0, 3 * 200) + "… (300000 bytes)"), std::string::npos) << line.substr(0, 200);
    }
  }
  // Its window lays out only what it can show, the start of it.
  QTest::mouseClick(page->headerView()->letterImageView(), Qt::LeftButton);
  settle();
  auto* window = shownController<AGPCMLetterViewController>();
  ASSERT_TRUE(window);
  // The controller keeps the whole letter and only the label's text is shortened. QString counts
  // UTF-16 units, and this character takes one, hence 100000 and not 300000.
  EXPECT_EQ(window->letter().size(), 100000);
  QString laidOut = QTextDocumentFragment::fromHtml(window->contentLabel()->text()).toPlainText();
  EXPECT_EQ(laidOut, QString::fromStdString(letter).left(AGPCMLetterViewController::kLaidOutCharacters));
}

TEST_F(LeavingTest, ALetterOfMegabytesIsRefusedAndThePageShowsTheBuiltInOne) {
  seedGuardian("\"" + std::string(3400 * 1000, 'a') + "\"", "");
  // Created before the page opens so that the fetch line cannot slip past. The log is the thing to
  // wait on here: a refused letter never gives letterContent a value.
  LogWaiter fetchLog;
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return fetchLog.count("preloadLetterContent error=") > 0; }, 20000));
  settle();
  EXPECT_FALSE(page->letterContent().has_value());
  page->showLetter();
  settle();
  auto* letter = shownController<AGPCMLetterViewController>();
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->letter(), AGPCMMainViewController::defaultLetterContent());
  // A refusal must not put the megabytes into the log either.
  for (const std::string& line : fetchLog.lines()) EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
}

TEST_F(LeavingTest, WithoutALetterTheBuiltInOneIsShown) {
  const QString builtIn = AGPCMMainViewController::defaultLetterContent();
  // Three blank lines separate the four paragraphs.
  EXPECT_EQ(builtIn.split(QStringLiteral("\n\n")).size(), 4);
  EXPECT_TRUE(builtIn.startsWith(QStringLiteral("亲爱的宝贝，爸爸妈妈想要更好地了解你")));
  EXPECT_TRUE(builtIn.endsWith(QStringLiteral("爸爸妈妈也会尽量尊重你的想法~")));
  struct Case {
    const char* what;
    const char* knob;   // on 4850, or none
    std::string letter;
    bool fetched;       // whether a letter (maybe empty) is stored
  } cases[] = {
      {"an empty letter", nullptr, R"("")", true},
      {"a refused fetch", R"({"knob":"reply","cmd":4850,"times":1,"fields":{"retCode":1}})", R"("不会出现")", false},
      {"a reply without a body", R"({"knob":"item_body","cmd":4850,"times":1,"body":"empty"})", R"("不会出现")", false},
  };
  for (auto& c : cases) {
    // Knobs from the turn before are dropped first. The new one has to be in place before
    // openBound, because it applies to a single request and that is the fetch made at load.
    server().post("/knobs/clear");
    seedGuardian(c.letter, "");
    if (c.knob) { ASSERT_EQ(server().post("/knob", c.knob).status, 200); }
    LogWaiter fetchLog;
    int since = server().journalLast();
    AGPCMMainViewController* page = openBound("");
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return !server().journal("kind=item&cmd=4850", since).empty(); }, 20000));
    // The request in the journal is not enough. Until the answer is handled letterContent is empty
    // in any case, and the check for an unfetched letter would pass without proving anything.
    ASSERT_TRUE(waitUntil([&] { return fetchLog.count("preloadLetterContent error=") > 0; }, 20000));
    settle();
    EXPECT_EQ(page->letterContent().has_value(), c.fetched) << c.what;
    page->showLetter();
    settle();
    auto* letter = shownController<AGPCMLetterViewController>();
    ASSERT_TRUE(letter) << c.what;
    EXPECT_EQ(letter->letter(), builtIn) << c.what;
    // The empty nickname given to openBound makes the name line fall back to a general word for a
    // parent.
    EXPECT_EQ(letter->nameLabel()->text(), QStringLiteral("来自家长"));
    letter->window()->close();
    // The letter and the window both go before the next turn, so shownController cannot find a
    // leftover letter and the next page fetches anew.
    pcm.reset();
    settle();
  }

  // Before the fetch answered: the built-in letter too.
  server().post("/knobs/clear");
  seedGuardian(R"("迟到的信")", "");
  // The three seconds leave room to open and close a letter before the answer comes.
  ASSERT_EQ(server().post("/knob", R"({"knob":"delay","cmd":4850,"times":1,"seconds":3})").status, 200);
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  page->showLetter();
  settle();
  auto* early = shownController<AGPCMLetterViewController>();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->letter(), builtIn);
  early->window()->close();
  ASSERT_TRUE(waitUntil([&] { return page->letterContent().has_value(); }, 20000));
  page->showLetter();
  settle();
  ASSERT_FALSE(page->presentedViewControllers().empty());
  // The page lists the controllers it has presented with the newest last, so this is sure to be
  // the second letter and not the early one.
  auto* late = qobject_cast<AGPCMLetterViewController*>(page->presentedViewControllers().back());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->letter(), QStringLiteral("迟到的信"));
}

TEST_F(LeavingTest, WithoutAPasswordOnlyTheCodeIsOfferedAndTheCodeClosesWhenTheModeEnds) {
  seedGuardian(R"("")", "");
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  AGPCMUnbindCodeViewController* code = openUnbindCode(page);
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->passwordButton());
  // Opening the code window sends true to start the polling for a new binding state; its end sends
  // false.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(true));
  EXPECT_FALSE(grabToPng(code->window(), "pcm-unbind-code").empty());
  // The guardian unbinds by scanning: the mode ends, the code window and the parental-control window close.
  QPointer<QWidget> codeWindow(code->window());
  // Only the local state is changed, without a request to the back end; the windows have to react
  // to the state change alone.
  ASSERT_TRUE(AGPCMCommonManager().setState(false, std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return (!codeWindow || !codeWindow->isVisible()) && !pcm->window()->isVisible(); }, 20000));
  settle();
  EXPECT_FALSE(shownController<AGPCMUnbindCodeViewController>());
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(false));
}

TEST_F(LeavingTest, TheWayOutHasOneCodeWindowHoweverOftenItIsClickedAndItsCloseEndsThePolling) {
  seedGuardian(R"("")", "");
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  AGPCMUnbindCodeViewController* code = openUnbindCode(page);
  ASSERT_TRUE(code);
  // The count is taken once the first window has started its polling, so any further message comes
  // from the extra clicks.
  size_t polls = sentWithId(kAGMsgPCBindPoll).size();
  for (int i = 0; i < 2; ++i) QTest::mouseClick(page->exitEntranceView(), Qt::LeftButton, {}, QPoint(10, 10));
  settle();
  EXPECT_EQ(shownWindowsWith<AGPCMUnbindCodeViewController>(), 1);
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).size(), polls) << "the monitor was asked again";
  // Its close ends the polling, and no other code window is left waiting on it.
  code->window()->close();
  ASSERT_TRUE(waitUntil([&] { return sentWithId(kAGMsgPCBindPoll).back() == Value(false); }));
  settle();
  // Had the extra clicks queued a second code window, it would appear once the first closed. The
  // count of zero after settling rules that out.
  EXPECT_EQ(shownWindowsWith<AGPCMUnbindCodeViewController>(), 0);
}

TEST_F(LeavingTest, TheGuardiansPasswordEndsTheModeAndAWrongOneOrAFailureToastsAndStays) {
  seedGuardian(R"("")", "246810");
  AGPCMMainViewController* page = openBound();
  ASSERT_TRUE(page);
  AGPCMUnbindCodeViewController* code = openUnbindCode(page);
  ASSERT_TRUE(code);
  AGButton* button = code->passwordButton();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), QStringLiteral("使用家长密码进行验证 >"));
  EXPECT_EQ(button->buttonStyle(), 100);
  EXPECT_EQ(button->font().pixelSize(), 12);
  EXPECT_EQ(button->titleColor(AGButton::Normal), AGAssets::color("color_blue"));
  EXPECT_EQ(agBottom(button), 350 - 20);
  // The button is centred in a window 350 wide, with the same one pixel of rounding allowed.
  EXPECT_NEAR(button->geometry().center().x(), 175, 1);
  EXPECT_FALSE(grabToPng(code->window(), "pcm-unbind-code-with-password").empty());

  // The password window takes the code window's place; the code's end switches polling off.
  QPointer<QWidget> codeWindow(code->window());
  click(button);
  auto* password = shownController<AGPCMUnbindPasswordViewController>();
  ASSERT_TRUE(password);
  EXPECT_TRUE(!codeWindow || !codeWindow->isVisible());
  // The false must come from the code window being replaced, since the mode itself is still on at
  // this point.
  EXPECT_EQ(sentWithId(kAGMsgPCBindPoll).back(), Value(false));
  EXPECT_EQ(password->window()->size(), QSize(400, 260));
  EXPECT_EQ(password->titleLabel()->text(), QStringLiteral("请输入家长密码退出"));
  EXPECT_EQ(password->titleLabel()->font().pixelSize(), 16);
  EXPECT_EQ(password->titleLabel()->geometry().top(), 82);
  EXPECT_EQ(password->inputView()->geometry(), QRect(70, agBottom(password->titleLabel()) + 30, 260, 45));
  EXPECT_EQ(password->inputView()->count(), 6);
  // The last of the six fields ends flush with the view: 225 + 35 = 260. Six fields of 35 with
  // five gaps of 10 fill the same width.
  EXPECT_EQ(password->inputView()->textField(5)->geometry(), QRect(225, 0, 35, 45));
  // Focus arrives through the event loop after the window is shown, so it is waited for and not
  // read at once.
  ASSERT_TRUE(waitUntil([&] { return password->inputView()->getFirstTextField()->hasFocus(); }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(password->inputView()->textField(i)->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(grabToPng(password->window(), "pcm-unbind-password").empty());

  // A wrong password: the back end refuses, the toast 40 below the window's top, the mode stays.
  int since = server().journalLast();
  type(password, "135790");
  EXPECT_TRUE(password->inputView()->text().isEmpty()) << "the entry keeps the digits";
  ASSERT_TRUE(waitUntil([&] { return !toasts().empty(); }, 20000));
  QRect frame = password->window()->geometry();
  EXPECT_EQ(toasts().back().tips, QStringLiteral("解绑密码错误，请重试"));
  EXPECT_EQ(toasts().back().type, 2);
  EXPECT_EQ(toasts().back().center, QPoint(frame.x() + frame.width() / 2, frame.y() + 40));
  EXPECT_EQ(toasts().back().parentWindow, "AGCommonTipsWindow");
  EXPECT_TRUE(AGPCMCommonManager().isEnabled());
  EXPECT_TRUE(password->window()->isVisible());
  auto sentOnce = server().journal("kind=item&cmd=4843", since);
  ASSERT_EQ(sentOnce.size(), 1u);
  // The request carries the MD5 digest of the digits and not the digits themselves. The back end
  // was seeded with the plain password, so the comparison by digest is its own work.
  EXPECT_EQ(sentOnce[0].find("135790"), std::string::npos) << "the digits went to the back end";
  EXPECT_NE(sentOnce[0].find(md5String("135790")), std::string::npos) << "the digest is not what was sent";
  EXPECT_FALSE(grabToPng(password->window(), "pcm-unbind-password-wrong").empty());

  // Letters and a short entry send nothing.
  type(password, "12a4");
  settle();
  EXPECT_EQ(server().journal("kind=item&cmd=4843", since).size(), 1u);
  // Three digits are left over from the short entry. Without clearing them, the third 1 typed
  // below would complete and send 124111.
  password->inputView()->clear();

  // One attempt at a time: six digits typed while the back end has not answered send nothing.
  ASSERT_EQ(server().post("/knob", R"({"knob":"delay","cmd":4843,"times":1,"seconds":1.5})").status, 200);
  // The toasts are counted before typing, so the wait below ends with the answer to this attempt
  // and not with the earlier toast.
  size_t before = toasts().size();
  type(password, "111111");
  // A request that is set means the attempt is under way. Typing the next digits sooner would not
  // test the lock.
  ASSERT_TRUE(waitUntil([&] { return password->passwordRequest() != nullptr; }));
  type(password, "222222");
  EXPECT_TRUE(password->inputView()->text().isEmpty());
  // A keystroke more while it is under way does not carry over into the next attempt.
  type(password, "9");
  ASSERT_TRUE(waitUntil([&] { return toasts().size() > before; }, 20000));
  settle();
  EXPECT_TRUE(password->inputView()->text().isEmpty()) << "a digit typed during the attempt is kept for the next one";
  auto attempts = server().journal("kind=item&cmd=4843", since);
  ASSERT_EQ(attempts.size(), 2u);
  // The second journal entry has to belong to 111111. Exactly one new toast confirms that the
  // digits typed meanwhile were dropped without a message of their own.
  EXPECT_EQ(attempts[1].find(md5String("222222")), std::string::npos);
  EXPECT_EQ(toasts().size(), before + 1);

  // The answer cannot be read: what went wrong in words, the code after them. (The back end did unbind: bind again.)
  ASSERT_EQ(server().post("/knob", R"({"knob":"item_body","cmd":4843,"times":1,"body":"empty"})").status, 200);
  size_t shown = toasts().size();
  type(password, "246810");
  ASSERT_TRUE(waitUntil([&] { return toasts().size() > shown; }, 20000));
  EXPECT_EQ(toasts().back().tips, QStringLiteral("解绑失败：服务器的回应有误（-104），请稍后再试"));
  // The mode stays on here although the back end has already unbound. The device ends it only on
  // an answer it can read, so the two sides differ until the guardian is seeded again.
  EXPECT_TRUE(AGPCMCommonManager().isEnabled());
  seedGuardian(R"("")", "246810");

  // The right password: the back end unbinds, the mode ends here and every window closes.
  since = server().journalLast();
  QPointer<QWidget> passwordWindow(password->window());
  type(password, "246810");
  ASSERT_TRUE(waitUntil([&] { return !server().journal("kind=item&cmd=4843", since).empty(); }, 20000));
  // The waits follow the order of events: the request reaches the back end, the answer ends the
  // local mode, and the end of the mode closes the windows. A timeout thus shows which step did
  // not happen.
  ASSERT_TRUE(waitUntil([&] { return !AGPCMCommonManager().isEnabled(); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return (!passwordWindow || !passwordWindow->isVisible()) && !pcm->window()->isVisible(); }, 20000));
  EXPECT_NE(server().journal("kind=item&cmd=4843", since)[0].find("unbound"), std::string::npos);
  // Opened again, the window shows the introduction.
  pcm.reset();
  settle();
  // Plain open() is used because openBound would switch the mode on again. The introduction
  // appears only if the end of the mode was kept in the state.
  open();
  EXPECT_TRUE(content<AGPCMGuideViewController>());
}
