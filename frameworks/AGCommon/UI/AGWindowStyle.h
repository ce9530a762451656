// How a top-level window looks and moves, in the platform's terms:
//   agSetWindowStyleMask(window, kAGWindowTitled | kAGWindowClosable | kAGWindowFullSizeContentView);
//   agSetTitlebarAppearsTransparent(window, true);
//   agSetTitleVisible(window, false);
//   agSetMovableByWindowBackground(window, true);   // a drag on the window's background moves it
//   agSetMovable(window, false);                     // it does not move at all (by its background)
//
// The style mask becomes the window's title-bar buttons (closable: the close button,
// miniaturizable: the minimise button), at once, on a hidden window as on a shown one (which stays
// shown, where it was, above the window it belongs to, with its modality); a window that is not resizable keeps its present size. The
// full-size content view and the transparent title bar have no counterpart under a window manager's
// frame: they are kept with the window (as is everything here) so that tests read them back. A
// hidden title shows no text in the frame.
//
// A drag on the background is a left-button press that no control inside the window took (labels,
// images and plain views pass presses on) followed by moves: the window follows the pointer while it
// is both movable and movable by its background.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>

class QWidget;

inline constexpr uint64_t kAGWindowTitled = 1;
inline constexpr uint64_t kAGWindowClosable = 1 << 1;
inline constexpr uint64_t kAGWindowMiniaturizable = 1 << 2;
inline constexpr uint64_t kAGWindowResizable = 1 << 3;
inline constexpr uint64_t kAGWindowFullSizeContentView = 1 << 15;

void agSetWindowStyleMask(QWidget* window, uint64_t mask);
uint64_t agWindowStyleMask(const QWidget* window);
void agSetTitlebarAppearsTransparent(QWidget* window, bool transparent);
bool agTitlebarAppearsTransparent(const QWidget* window);
void agSetTitleVisible(QWidget* window, bool visible);
bool agTitleVisible(const QWidget* window);
void agSetMovableByWindowBackground(QWidget* window, bool movable);
bool agIsMovableByWindowBackground(const QWidget* window);
// A window is movable unless it was made not movable.
void agSetMovable(QWidget* window, bool movable);
bool agIsMovable(const QWidget* window);
