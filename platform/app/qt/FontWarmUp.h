// The font configuration loaded ahead: the system's font configuration (its files parsed and its
// font caches mapped, the larger part of the first text a Qt program lays out) is loaded on a thread
// of its own while the program starts, and the GUI thread waits for it only where Qt first needs
// it. Nothing else changes: Qt finds the configuration loaded and uses it.
//
//   platform::app::FontWarmUp fonts;   // at the start of main
//   ...                                 // start-up work that needs no font
//   fonts.wait();                       // before the first font is asked for (style, menu, windows)
//
// Thread-safety: one owner; wait() (also called by the destructor) joins the thread once.
#pragma once

#include <thread>

namespace platform::app {

class FontWarmUp {
 public:
  FontWarmUp();
  ~FontWarmUp();
  FontWarmUp(const FontWarmUp&) = delete;
  FontWarmUp& operator=(const FontWarmUp&) = delete;
  void wait();

 private:
  std::thread thread_;
};

}  // namespace platform::app
