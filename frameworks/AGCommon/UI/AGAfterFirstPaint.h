// Runs a block once a window's contents are on the display: on the main queue's turn after the
// first paint of any widget of that window (the painting turn has flushed them by then), or after
// a fallback delay when no paint comes (a window that is never exposed), whichever is first. The
// block runs once; it is dropped when the watcher's owner (the application object) goes first.
//
// Thread-safety: the GUI thread, after the application object is made.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "platform/clock/Clock.h"

class AGAfterFirstPaint final : public QObject {
 public:
  static constexpr double kFallbackSeconds = 2.0;

  // A null window runs the block on the next turn of the main queue.
  static void watch(QWidget* window, std::function<void()> block,
                    platform::clock::Duration fallback = platform::clock::seconds(kFallbackSeconds));

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit AGAfterFirstPaint(std::function<void()> block);
  void fire();

  QPointer<QWidget> window_;
  std::function<void()> block_;
  bool fired_ = false;
};
