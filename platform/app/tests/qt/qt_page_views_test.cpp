// The windows the application shows and the pages its stacked containers bring to the front reach
// the page hook, with their class chain and title; other widgets that are shown do not.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "platform/app/PageView.h"
#include "platform/app/qt/QtLifecycle.h"

namespace platform::app {
namespace {

struct Seen {
  std::vector<std::string> chain;
  std::optional<std::string> title;
};
std::vector<Seen> gSeen;
void record(const std::vector<std::string>& chain, const std::optional<std::string>& title) {
  gSeen.push_back({chain, title});
}

class AGTestPage : public QWidget {};

TEST(QtPageViews, ShownWindowsAndStackedPagesArePageViews) {
  QtLifecycle::install(*qApp);  // as the application starts
  PageAppearHook previous = setPageAppearHook(&record);
  gSeen.clear();

  QWidget window;
  window.setWindowTitle("扫描日志");
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel("a child that is no page");
  layout->addWidget(label);
  auto* stack = new QStackedWidget;
  auto* first = new AGTestPage;
  auto* second = new AGTestPage;
  second->setWindowTitle("second");
  stack->addWidget(first);
  stack->addWidget(second);
  layout->addWidget(stack);
  window.show();
  QApplication::processEvents();
  stack->setCurrentIndex(1);
  QApplication::processEvents();

  setPageAppearHook(previous);
  ASSERT_EQ(gSeen.size(), 3u);
  EXPECT_EQ(gSeen[0].chain.front(), "platform::app::(anonymous namespace)::AGTestPage");  // the first page
  EXPECT_EQ(gSeen[0].chain.back(), "QObject");
  EXPECT_FALSE(gSeen[0].title);
  EXPECT_EQ(gSeen[1].chain.front(), "QWidget");  // the window
  EXPECT_EQ(gSeen[1].title, "扫描日志");
  EXPECT_EQ(gSeen[2].chain.front(), "platform::app::(anonymous namespace)::AGTestPage");
  EXPECT_EQ(gSeen[2].title, "second");

  // Installing again adds no second filter.
  QtLifecycle::install(*qApp);
  setPageAppearHook(&record);
  gSeen.clear();
  window.hide();
  window.show();
  QApplication::processEvents();
  setPageAppearHook(previous);
  EXPECT_EQ(gSeen.size(), 2u);  // the window and its current page, once each
}

}  // namespace
}  // namespace platform::app
