/*
 * Watches show events application-wide and turns those of windows and stacked pages into
 * pageDidAppear() calls. The filter lives as a child of the application and lets every event
 * continue to its receiver.
 */
#include "platform/app/qt/QtPageViews.h"

#include <cxxabi.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QStackedWidget>
#include <QWidget>

#include <cstdlib>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/app/PageView.h"

namespace platform::app {

namespace {

// Falls back to the raw name when demangling fails. The demangler allocates its result with
// malloc, hence free(), which also accepts null.
std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : name;
  std::free(text);
  return out;
}

class PageViewFilter : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A shown window, or the page a stacked container now shows.
    const bool page = widget->parentWidget() && qobject_cast<QStackedWidget*>(widget->parentWidget());
    if (!widget->isWindow() && !page) return false;
    // typeid sees the dynamic class even when it lacks Q_OBJECT: such a Foo derived from QDialog
    // gives Foo, QDialog, QWidget, QObject. With Q_OBJECT the first meta-object name equals Foo
    // and is skipped.
    std::vector<std::string> chain{demangled(typeid(*widget).name())};
    for (const QMetaObject* m = widget->metaObject(); m; m = m->superClass())
      if (chain.back() != m->className()) chain.emplace_back(m->className());
    const QString title = widget->windowTitle();
    pageDidAppear(chain, title.isEmpty() ? std::nullopt : std::optional<std::string>(title.toStdString()));
    return false;
  }
};

}  // namespace

void QtPageViews::install(QCoreApplication& app) {
  // A second filter would report each appearance twice.
  if (app.property("ag_page_views").toBool()) return;
  app.setProperty("ag_page_views", true);
  app.installEventFilter(new PageViewFilter(&app));
}

}  // namespace platform::app
