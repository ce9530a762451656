/*
 * Shows a page's title and address in a small window and hands the address to the default browser
 * when the button is clicked. The address is looked up once, at construction, in a process-wide
 * table keyed by content type, so setAddressForContentType has to run before the window is created
 * to affect it. Closing is passed on to the web delegate when one is set.
 */
#include "frameworks/AGCommon/UI/AGWebWindowController.h"

#include <QHash>

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGButton.h"
#include "frameworks/AGCommon/UI/AGGeometry.h"
#include "platform/app/AppWorkspace.h"
#include "platform/log/Log.h"

namespace {

// Allocated on first use and never deleted, so the table stays usable during static destruction.
// It starts with type 1 alone.
QHash<int, QString>& addresses() {
  static auto* a = new QHash<int, QString>{{1, AGWebWindowController::kJoinTeamAddress}};
  return *a;
}

QString titleOf(int type) { return type == 1 ? QStringLiteral("加入团队") : QStringLiteral("Aegiron"); }

}  // namespace

void AGWebWindowController::setAddressForContentType(int contentType, const QString& address) {
  addresses()[contentType] = address;
}

// An unknown type gives an empty string, and the lookup adds no entry to the table.
QString AGWebWindowController::addressForContentType(int contentType) { return addresses().value(contentType); }

AGWebWindowController::AGWebWindowController(int contentType, QWidget* parentWindow)
    : AGBaseWindowController("AGWebWindow", QSize(640, 480), parentWindow),
      contentType_(contentType),
      address_(addressForContentType(contentType)) {
  QWidget* w = window();
  w->setWindowTitle(titleOf(contentType));
  auto* title = new QLabel(titleOf(contentType), w);
  title->setObjectName("webTitle");
  title->setFont(agSystemFont(18, QFont::Medium));
  AGFrame(title).sizeToFit().left(40).top(40);
  auto* address = new QLabel(address_, w);
  address->setObjectName("webAddress");
  address->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address->setFont(agSystemFont(13));
  // Each top is taken from the bottom of the view above, so a view must be sized and placed before
  // the next one.
  AGFrame(address).sizeToFit().left(40).top(agBottom(title) + 16).maxWidth(560);
  auto* open = new AGButton(0, w);
  open->setObjectName("openInBrowserButton");
  open->setText(QStringLiteral("在浏览器中打开"));
  AGFrame(open).size(140, 34).left(40).top(agBottom(address) + 24);
  QObject::connect(open, &QPushButton::clicked, this, [this] {
    // A failed open is only logged; the window stays as it is.
    if (auto opened = platform::app::AppWorkspace::shared().openURL(address_.toStdString()); !opened)
      AG_LOG("open %@ error = %@", address_.toStdString(), opened.error());
  });
}

void AGWebWindowController::windowWillClose() {
  if (webDelegate_) webDelegate_->webWindowWillClose(this);
}
