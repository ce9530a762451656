#include "frameworks/AGCommon/UI/AGAfterFirstPaint.h"

#include <QCoreApplication>
#include <QEvent>

#include "platform/dispatch/Queue.h"

using platform::dispatch::Queue;

AGAfterFirstPaint::AGAfterFirstPaint(std::function<void()> block)
    : QObject(QCoreApplication::instance()), block_(std::move(block)) {}

void AGAfterFirstPaint::watch(QWidget* window, std::function<void()> block, platform::clock::Duration fallback) {
  auto* watcher = new AGAfterFirstPaint(std::move(block));
  if (!window) {
    watcher->fire();
    return;
  }
  // The window's own widget gets no paint where its children cover it: a paint of any of its
  // widgets counts.
  watcher->window_ = window;
  QCoreApplication::instance()->installEventFilter(watcher);
  QPointer<AGAfterFirstPaint> weak(watcher);
  Queue::main().after(fallback, [weak] {
    if (weak) weak->fire();
  });
}

bool AGAfterFirstPaint::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !fired_ && window_ && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == window_)
    fire();
  return false;
}

void AGAfterFirstPaint::fire() {
  if (fired_) return;
  fired_ = true;
  QCoreApplication::instance()->removeEventFilter(this);
  // Behind the painting turn and what it queued itself, so the paint is flushed before the block.
  QPointer<AGAfterFirstPaint> weak(this);
  Queue::main().async([weak] {
    if (!weak) return;
    Queue::main().async([weak] {
      if (!weak) return;
      auto block = std::move(weak->block_);
      weak->deleteLater();
      if (block) block();
    });
  });
}
