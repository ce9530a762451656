// The start-up bench's reference for the application's start: the same console written plainly
// with Qt, as a developer would write it without the application's own layers.
//
// Before its first window it does what the application does before its own: handlers for the
// fatal signals on a stack of their own, its settings file read, and a look through the running
// processes for the monitor on a thread of its own. Its window is the application's first one,
// made of plain widgets at the same size: the menus, the navigation column, the antivirus page with
// its shield, texts, scan button, links and version lines, in the application's font and colours.
// After its first paint, on a thread, it connects to the address given (--probe: where one of the
// application's requests then goes), loads the library of the work behind the window
// (../plainwork/plain_work.cpp: the stores, the settings files, the channel's envelopes and the
// version queries) and runs it, as the application loads its transfer library and does that work
// then; it says "worked <steps that failed>" on standard output when done. The first paint is said
// by the same marker as the application's. It runs until it is ended.
//
//   appstart_plain_console [--settings=FILE] [--probe=HOST:PORT] [--work=LIBRARY --folder=DIR
//       --backend=URL --ca=FILE --key=HEX --version-url=URL] <width> <height>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/qt/FirstPaintMarker.h"

namespace {

const QColor kBlue(0x1E, 0x6F, 0xFF);
const QColor kBlack(0x1F, 0x1F, 0x1F);
const QColor kGray(0x99, 0x99, 0x99);

void onFatalSignal(int signal) {
  static const char line[] = "fatal signal\n";
  (void)::write(STDERR_FILENO, line, sizeof line - 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void installFatalHandlers() {
  static char stack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = sizeof stack;
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_ONSTACK;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(s, &action, nullptr);
}

bool monitorRunning() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "AGMonitor") found = true;
  }
  ::closedir(proc);
  return found;
}

// A TCP connect to host:port, given up after a second.
bool reachable(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

QPixmap drawn(QSize size, const std::function<void(QPainter&, QRectF)>& draw) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

QPixmap shield(QSize size, QColor color) {
  return drawn(size, [color](QPainter& p, QRectF r) {
    QPainterPath path;
    const double w = r.width(), h = r.height();
    path.moveTo(w * 0.5, h * 0.05);
    path.lineTo(w * 0.88, h * 0.18);
    path.cubicTo(w * 0.9, h * 0.55, w * 0.75, h * 0.8, w * 0.5, h * 0.96);
    path.cubicTo(w * 0.25, h * 0.8, w * 0.1, h * 0.55, w * 0.12, h * 0.18);
    path.closeSubpath();
    p.fillPath(path, color);
  });
}

QPixmap toolbox(QSize size, QColor color) {
  return drawn(size, [color](QPainter& p, QRectF r) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(r.width() * 0.08, r.height() * 0.3, r.width() * 0.84, r.height() * 0.6), 3, 3);
    p.setPen(QPen(color, r.width() * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(r.width() * 0.34, r.height() * 0.12, r.width() * 0.32, r.height() * 0.2));
  });
}

QPixmap umbrella(QSize size, QColor color) {
  return drawn(size, [color](QPainter& p, QRectF r) {
    p.setPen(QPen(color, 1.5));
    p.drawArc(QRectF(r.width() * 0.1, r.height() * 0.15, r.width() * 0.8, r.height() * 0.7), 0, 180 * 16);
    p.drawLine(QPointF(r.width() * 0.1, r.height() * 0.5), QPointF(r.width() * 0.9, r.height() * 0.5));
    p.drawLine(QPointF(r.width() * 0.5, r.height() * 0.5), QPointF(r.width() * 0.5, r.height() * 0.9));
  });
}

QPixmap person(QSize size, QColor color) {
  return drawn(size, [color](QPainter& p, QRectF r) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(r.width() * 0.3, r.height() * 0.08, r.width() * 0.4, r.height() * 0.4));
    p.drawPie(QRectF(r.width() * 0.12, r.height() * 0.55, r.width() * 0.76, r.height() * 0.8), 0, 180 * 16);
  });
}

QPixmap chevron(QSize size, QColor color) {
  return drawn(size, [color](QPainter& p, QRectF r) {
    p.setPen(QPen(color, 1.6));
    p.drawLine(QPointF(r.width() * 0.25, r.height() * 0.38), QPointF(r.width() * 0.5, r.height() * 0.62));
    p.drawLine(QPointF(r.width() * 0.5, r.height() * 0.62), QPointF(r.width() * 0.75, r.height() * 0.38));
  });
}

QLabel* text(QWidget* parent, const QString& s, int pixels, QColor color) {
  auto* label = new QLabel(s, parent);
  QFont font = label->font();
  font.setPixelSize(pixels);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->adjustSize();
  return label;
}

QLabel* image(QWidget* parent, const QPixmap& pixmap, int x, int y) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  label->setGeometry(x, y, pixmap.width(), pixmap.height());
  return label;
}

// The navigation column: the page's entries, the first one chosen.
QWidget* navigation(QWidget* parent, int height) {
  auto* column = new QWidget(parent);
  column->setGeometry(0, 0, 160, height);
  column->setAutoFillBackground(true);
  QPalette palette = column->palette();
  palette.setColor(QPalette::Window, QColor(0xF5, 0xF6, 0xF8));
  column->setPalette(palette);
  auto* chosen = new QWidget(column);
  chosen->setGeometry(0, 60, 160, 48);
  chosen->setAutoFillBackground(true);
  palette.setColor(QPalette::Window, QColor(0xE6, 0xED, 0xFA));
  chosen->setPalette(palette);
  image(chosen, shield(QSize(26, 26), kBlue), 22, 11);
  text(chosen, QStringLiteral("病毒查杀"), 13, kBlack)->move(56, 15);
  image(column, toolbox(QSize(26, 26), QColor(0x80, 0x86, 0x90)), 22, 119);
  text(column, QStringLiteral("小工具"), 13, kBlack)->move(56, 123);
  return column;
}

// The antivirus page as the application first shows it.
QWidget* antivirusPage(QWidget* parent, int x, int width, int height) {
  auto* page = new QWidget(parent);
  page->setGeometry(x, 0, width, height);
  QLabel* join = text(page, QStringLiteral("加入团队"), 13, kBlue);
  join->move(width - 30 - 20 - join->width(), 29);
  image(page, person(QSize(16, 16), kBlue), width - 46, 30);
  QLabel* guard = text(page, QStringLiteral("青少年守护"), 13, kBlue);
  guard->move(join->x() - 36 - guard->width(), 29);
  image(page, umbrella(QSize(16, 16), kBlue), join->x() - 32, 30);
  image(page, shield(QSize(120, 120), kBlue), width / 2 - 60, 90);
  auto* days = new QLabel(QStringLiteral("已保护你的Mac电脑<span style=\"color:#1E6FFF\"> 1 </span>天"), page);
  QFont font = days->font();
  font.setPixelSize(14);
  days->setFont(font);
  days->adjustSize();
  days->move(width / 2 - days->width() / 2, 226);
  auto* scan = new QPushButton(QStringLiteral("闪电杀毒"), page);
  scan->setGeometry(width / 2 - 100, 290, 200, 44);
  scan->setFlat(true);
  scan->setStyleSheet("QPushButton { background: #1E6FFF; color: white; border-radius: 4px; font-size: 14px; }");
  image(scan, chevron(QSize(14, 14), Qt::white), 176, 15);
  auto* menu = new QMenu(scan);
  menu->addAction(QStringLiteral("全盘杀毒"));
  menu->addAction(QStringLiteral("指定位置杀毒"));
  QLabel* log = text(page, QStringLiteral("查杀日志"), 13, kBlack);
  log->move(width - 30 - log->width(), height - 24 - log->height());
  auto* quarantine = new QLabel(QStringLiteral("隔离区(<span style=\"color:#1E6FFF\">1</span>)"), page);
  quarantine->setFont(log->font());
  quarantine->adjustSize();
  quarantine->move(log->x() - 30 - quarantine->width(), log->y());
  QLabel* engineCaption = text(page, QStringLiteral("病毒库版本"), 12, kGray);
  engineCaption->move(30, height - 24 - engineCaption->height());
  QLabel* appCaption = text(page, QStringLiteral("程序版本"), 12, kGray);
  appCaption->move(30, engineCaption->y() - 6 - appCaption->height());
  text(page, QStringLiteral("1.0.0"), 12, kBlack)->move(98, appCaption->y());
  text(page, QStringLiteral("1.0.0"), 12, kBlack)->move(98, engineCaption->y());
  return page;
}

using Work = int (*)(const char*, const char*, const char*, const char*, const char*);

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) options[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    else sizes.push_back(std::atoi(arg.c_str()));
  }
  const int width = sizes.size() >= 2 ? sizes[0] : 880;
  const int height = sizes.size() >= 2 ? sizes[1] : 561;

  installFatalHandlers();
  std::string settings;
  if (options.count("settings")) {
    std::ifstream in(options["settings"]);
    std::stringstream whole;
    whole << in.rdbuf();
    settings = whole.str();
  }
  std::thread([] { (void)monitorRunning(); }).detach();

  QApplication app(argc, argv);
  platform::app::FirstPaintMarker::installIfAsked();
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  QPalette palette;
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, kBlack);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Text, kBlack);
  palette.setColor(QPalette::Button, QColor(0xF5, 0xF6, 0xF8));
  palette.setColor(QPalette::ButtonText, kBlack);
  palette.setColor(QPalette::Highlight, kBlue);
  app.setPalette(palette);
  QFont font("WenQuanYi Micro Hei");
  font.setPixelSize(13);
  app.setFont(font);

  QMainWindow window;
  window.setWindowTitle("Aegiron");
  QMenu* menu = window.menuBar()->addMenu("Aegiron");
  for (const char* title : {"检查更新", "打开防护监控", "收集日志", "退出"}) menu->addAction(QString::fromUtf8(title));
  QMenu* develop = window.menuBar()->addMenu(QStringLiteral("开发"));
  for (const char* title : {"开发环境", "线上环境", "测试环境", "预发布环境"}) develop->addAction(QString::fromUtf8(title))->setCheckable(true);
  develop->menuAction()->setVisible(false);  // a release build hides it
  auto* central = new QWidget(&window);
  const int pageHeight = height - window.menuBar()->sizeHint().height();
  navigation(central, pageHeight);
  antivirusPage(central, 160, width - 160, pageHeight);
  window.setCentralWidget(central);
  window.setFixedSize(width, height);
  window.show();

  // The work behind the window, once it is painted.
  struct AfterPaint : QObject {
    std::map<std::string, std::string> options;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() != QEvent::Paint || !watched->isWidgetType()) return false;
      qApp->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        if (!options.count("work")) return;
        for (const char* needed : {"folder", "backend", "ca", "key", "version-url"})
          if (!options.count(needed)) {
            std::fprintf(stderr, "--work needs --%s\n", needed);
            return;
          }
        std::thread([o = options] {
          if (o.count("probe")) (void)reachable(o.at("probe"));
          void* library = ::dlopen(o.at("work").c_str(), RTLD_NOW | RTLD_LOCAL);
          auto work = library ? reinterpret_cast<Work>(::dlsym(library, "appstart_plain_work")) : nullptr;
          int failures = work ? work(o.at("folder").c_str(), o.at("backend").c_str(), o.at("ca").c_str(), o.at("key").c_str(),
                                     o.at("version-url").c_str())
                              : -1;
          // The bench's sign that the work ran: "worked <steps that failed>" (-1: the library did not load).
          std::printf("worked %d\n", failures);
          std::fflush(stdout);
        }).detach();
      });
      return false;
    }
  } afterPaint;
  afterPaint.options = options;
  app.installEventFilter(&afterPaint);
  (void)settings;
  return app.exec();
}
