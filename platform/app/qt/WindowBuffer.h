// A window's first paint fills its whole buffer (the backing store, as large as the window, a few
// MB): each page of it is touched for the first time then, and each first touch is a page fault
// (several microseconds each where faults are dear, a few milliseconds for a window). Made ready
// just before that paint, the buffer is sized once for the window and its pages made present in
// one call; the paint then writes into memory that is already there.
//
// Thread-safety: the GUI thread only.
#pragma once

class QWidget;

namespace platform::app {

// For a shown top-level window whose buffer is not yet of its size: sizes the buffer to the window
// and makes its pages present. Nothing otherwise (a window not shown, not top-level, whose buffer
// is ready, or a buffer that is not in this process's memory). True when the pages were made
// present.
bool prepareWindowBuffer(QWidget* window);

// For a shown top-level window: prepareWindowBuffer() once it is first exposed, before the paint
// that follows, at the size it has then (a window may still change its size after it is shown).
void prepareWindowBufferWhenExposed(QWidget* window);

}  // namespace platform::app
