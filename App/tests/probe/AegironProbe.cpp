// The application with a test driver: runs the application's own start-up and event loop
// (AGAppMain), and takes commands on standard input in the test client's line protocol, so an
// integration test can make the running application send and see what it receives:
//   test                    -> "test <answer>" or "test-error 0" (the application's connection test)
//   send <id> <from> <hex>  sends an envelope through the application's sender; -> "sent <id>"
//   quit                    ends the application's event loop
// and drives the windows (a path is object names separated by "/", the first one looked for in
// every top-level window, each next one below the previous):
//   click <path>            a left click in the widget's middle            -> "ui clicked"
//   text <path>             a label's, button's, line edit's or text view's text (rich text as
//                           plain, line breaks as "\n", a cut label's whole text, a masked
//                           entry's characters)                           -> "ui text <text>"
//   shown <path>            a cut label's text as it is drawn             -> "ui shown <text>"
//   visible <path>          -> "ui visible 0|1"
//   value <path>            a progress bar's value                         -> "ui value <number>"
//   rows <path>             a table's rows                                 -> "ui rows <n>"
//   cell <path> <row> <child-path> [click]  a child of a table row's cell: its text, or a click
//   grab <path> <file>      the widget's window as a PNG                   -> "ui grabbed <file>"
//   exposed <path>          whether the widget's window is on screen (its platform window exposed)
//                                                                          -> "ui exposed 0|1"
//   onscreen <path>         how much of the widget's window the screen shows (percent of its drawn,
//                           not white, pixels the display has as the window draws them; another
//                           window over it lowers it)                      -> "ui onscreen <0-100>"
//   inscreen <path>         whether the widget's window, frame included, lies inside the available
//                           screen                                         -> "ui inscreen 0|1"
//   screen <file>           the whole screen as the display shows it, as a PNG -> "ui grabbed <file>"
//   toasts                  how many toasts were shown, and the last one   -> "ui toasts <n> <type> <text>"
//   keys <path> <text>      types the text into the widget (key presses)  -> "ui typed"
//   close <path>            closes the widget's window                     -> "ui closed"
//   modal                   the window that blocks the others now (its object name, "-" for none)
//                                                                          -> "ui modal <name>"
//   windows <name>          how many shown top-level windows are or hold a widget of that name
//                                                                          -> "ui windows <n>"
//   xid <path>              the X window of the widget's window (0 when it has none)
//                                                                          -> "ui xid <number>"
// A path that names no widget answers "ui-error no widget <path>".
//   geometry <path>         the widget's window on the screen, its modality (0 none, 1 window, 2
//                           application) and whether it may be moved -> "ui geometry <x> <y> <w> <h> <modality> <movable>"
//   lasttoast               the last toast's type, centre and parent window -> "ui lasttoast <type> <x> <y> <parent> <text>"
// Every envelope the application receives prints "msg <id> <from> <hex of the payload's archive>";
// "ready" is printed once the driver listens.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QWindow>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "App/AntiVirus/AGListViews.h"
#include "App/Main/AGAppMain.h"
#include "frameworks/AGCommon/UI/AGWindowStyle.h"
#include "frameworks/JXUICommon/JXProgressView.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "frameworks/AGCommon/UI/AGToastWindowController.h"
#include "peers/testclient/LineProtocol.h"
#include "platform/dispatch/Queue.h"

namespace {

using testclient::sayLine;

struct Printer : AGXpcMessageHandleDelegate {
  void didReceiveMessageId(uint64_t id, const platform::Value& data, uint64_t from) override {
    sayLine(testclient::messageLine(id, from, data));
  }
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

QWidget* below(QWidget* from, const std::vector<std::string>& parts, size_t first) {
  QWidget* w = from;
  for (size_t i = first; w && i < parts.size(); ++i) w = w->findChild<QWidget*>(QString::fromStdString(parts[i]));
  return w;
}

QWidget* findPath(const std::string& path) {
  auto parts = split(path);
  if (parts.empty()) return nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    QWidget* start = top->objectName().toStdString() == parts[0] ? top : top->findChild<QWidget*>(QString::fromStdString(parts[0]));
    if (QWidget* w = start ? below(start, parts, 1) : nullptr) return w;
  }
  return nullptr;
}

std::string textOf(QWidget* w) {
  QString text;
  if (auto* elided = qobject_cast<AGElidedLabel*>(w)) {
    text = elided->fullText();  // what it stands for, not the cut form on screen
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    text = l->text();
    if (Qt::mightBeRichText(text)) text = QTextDocumentFragment::fromHtml(text).toPlainText();
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    text = b->text();
  } else if (auto* e = qobject_cast<QTextEdit*>(w)) {
    text = e->toPlainText();
  } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
    text = line->text();
  }
  // One answer is one line: line breaks as "\n".
  return text.replace(QLatin1Char('\n'), QStringLiteral("\\n")).toStdString();
}

// One window command, run on the GUI thread; the answer line.
std::string windowCommand(const std::string& cmd, std::istringstream& in) {
  if (cmd == "screen") {
    std::string file;
    in >> file;
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen && screen->grabWindow(0).save(QString::fromStdString(file)) ? "ui grabbed " + file
                                                                               : "ui-error cannot grab the screen";
  }
  if (cmd == "modal") {
    QWidget* modal = QApplication::activeModalWidget();
    return "ui modal " + (modal ? modal->objectName().toStdString() : std::string("-"));
  }
  if (cmd == "toasts") {
    auto last = AGToastRecorder::last();
    return "ui toasts " + std::to_string(AGToastRecorder::records().size()) +
           (last ? " " + std::to_string(last->type) + " " + last->tips.toStdString() : std::string());
  }
  std::string path;
  in >> path;
  if (cmd == "windows") {
    int n = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
      n += top->isVisible() && (top->objectName().toStdString() == path || top->findChild<QWidget*>(QString::fromStdString(path)));
    return "ui windows " + std::to_string(n);
  }
  QWidget* w = findPath(path);
  if (w && cmd == "cell") {
    int row = -1;
    std::string child, action;
    in >> row >> child >> action;
    auto* table = qobject_cast<QTableWidget*>(w);
    QWidget* cell = table && row >= 0 && row < table->rowCount() ? table->cellWidget(row, 0) : nullptr;
    w = cell ? below(cell, split(child), 0) : nullptr;
    if (w && action == "click") {
      QTest::mouseClick(w, Qt::LeftButton);
      return "ui clicked";
    }
    if (w) return "ui text " + textOf(w);
  }
  if (!w) return "ui-error no widget " + path;
  if (cmd == "click") {
    QTest::mouseClick(w, Qt::LeftButton);
    return "ui clicked";
  }
  if (cmd == "keys") {
    std::string keys;
    in >> keys;
    QTest::keyClicks(w, QString::fromStdString(keys));
    return "ui typed";
  }
  if (cmd == "close") {
    w->window()->close();
    return "ui closed";
  }
  if (cmd == "text") return "ui text " + textOf(w);
  if (cmd == "shown") {
    auto* elided = qobject_cast<AGElidedLabel*>(w);
    auto* label = qobject_cast<QLabel*>(w);
    return elided ? "ui shown " + elided->text().toStdString() : label ? "ui shown " + label->text().toStdString() : "ui-error not a label";
  }
  if (cmd == "xid") {
    QWindow* handle = w->window()->windowHandle();
    return "ui xid " + std::to_string(handle ? uint64_t(handle->winId()) : 0);
  }
  if (cmd == "visible") return std::string("ui visible ") + (w->isVisible() ? "1" : "0");
  if (cmd == "onscreen") {
    QWidget* window = w->window();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return "ui-error no screen";
    QRect g = window->geometry();
    QImage shown = screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage().convertToFormat(QImage::Format_RGB32);
    QImage own = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (shown.size() != own.size() || own.isNull()) return "ui onscreen 0";
    // Over the pixels that carry the window's drawing (not its plain white), which another window
    // over it would not have.
    int64_t same = 0, drawn = 0;
    for (int y = 0; y < own.height(); ++y)
      for (int x = 0; x < own.width(); ++x) {
        QColor a = shown.pixelColor(x, y), b = own.pixelColor(x, y);
        if (b.red() > 240 && b.green() > 240 && b.blue() > 240) continue;
        ++drawn;
        same += std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
      }
    return "ui onscreen " + std::to_string(drawn ? same * 100 / drawn : 0);
  }
  if (cmd == "inscreen") {
    QWidget* window = w->window();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    bool inside = screen && screen->availableGeometry().contains(window->frameGeometry());
    return std::string("ui inscreen ") + (inside ? "1" : "0");
  }
  if (cmd == "exposed") {
    QWindow* handle = w->window()->windowHandle();
    return std::string("ui exposed ") + (handle && handle->isExposed() ? "1" : "0");
  }
  if (cmd == "value") {
    auto* bar = qobject_cast<JXProgressView*>(w);
    return bar ? "ui value " + std::to_string(bar->value()) : "ui-error not a progress bar";
  }
  if (cmd == "rows") {
    auto* table = qobject_cast<QTableWidget*>(w);
    return table ? "ui rows " + std::to_string(table->rowCount()) : "ui-error not a table";
  }
  if (cmd == "grab") {
    std::string file;
    in >> file;
    return w->window()->grab().save(QString::fromStdString(file)) ? "ui grabbed " + file : "ui-error cannot write " + file;
  }
  return "ui-error unknown command " + cmd;
}

// The window facts the parental-control tests read, on the GUI thread.
std::string placementCommand(const std::string& cmd, std::istringstream& in) {
  if (cmd == "lasttoast") {
    auto last = AGToastRecorder::last();
    if (!last) return "ui lasttoast none";
    return "ui lasttoast " + std::to_string(last->type) + " " + std::to_string(last->center.x()) + " " +
           std::to_string(last->center.y()) + " " + (last->parentWindow.isEmpty() ? "-" : last->parentWindow.toStdString()) +
           " " + last->tips.toStdString();
  }
  std::string path;
  in >> path;
  QWidget* w = findPath(path);
  if (!w) return "ui-error no widget " + path;
  QWidget* window = w->window();
  QRect g = window->geometry();
  return "ui geometry " + std::to_string(g.x()) + " " + std::to_string(g.y()) + " " + std::to_string(g.width()) + " " +
         std::to_string(g.height()) + " " + std::to_string(int(window->windowModality())) + " " +
         (agIsMovable(window) ? "1" : "0");
}

void drive() {
  sayLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "test") {
      std::string answer;
      bool answered = AGMainXpcBiz::testConnectionWithReply([&](const std::string& r) { answer = r; });
      sayLine(answered ? "test " + answer : "test-error 0");
    } else if (cmd == "click" || cmd == "text" || cmd == "visible" || cmd == "value" || cmd == "rows" ||
               cmd == "cell" || cmd == "grab" || cmd == "toasts" || cmd == "exposed" || cmd == "screen" || cmd == "inscreen" || cmd == "onscreen" ||
               cmd == "keys" || cmd == "close" || cmd == "xid" || cmd == "shown" || cmd == "windows" || cmd == "modal") {
      std::string answer;
      platform::dispatch::Queue::main().sync([&] { answer = windowCommand(cmd, in); });
      sayLine(answer);
    } else if (cmd == "geometry" || cmd == "lasttoast") {
      std::string answer;
      platform::dispatch::Queue::main().sync([&] { answer = placementCommand(cmd, in); });
      sayLine(answer);
    } else if (cmd == "send") {
      uint64_t id = 0;
      std::string from, hex;
      in >> id >> from >> hex;
      auto payload = testclient::payloadFromHex(hex);
      if (!payload) {
        sayLine("error bad payload");
        continue;
      }
      AGXpcManager::sharedManager().sendMessageData(payload.value(), id, from == "-" ? kAGNodeApp : std::stoull(from));
      sayLine("sent " + std::to_string(id));
    }
  }
  platform::dispatch::Queue::main().async([] { QCoreApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
  AGRegisterPayloadClasses();
  AGXpcService::sharedInstance().addMessageHandlerDeleagte(std::make_shared<Printer>());
  // Commands are taken once the application is up (its first turn of the event loop): the daemon
  // link they use is the one start-up installs.
  platform::dispatch::Queue::main().async([] { std::thread(drive).detach(); });
  return AGAppMain(argc, argv);
}
