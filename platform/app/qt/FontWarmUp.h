// The font configuration loaded ahead: the system's font configuration (its files parsed and its
// font caches mapped, the larger part of the first text a Qt program lays out) is loaded on a thread
// of its own while the program's start goes on, and the GUI thread waits for it only where it
// first needs a font. Nothing else changes: Qt finds the configuration loaded and uses it.
//
//   FontWarmUp::start();   // early in main, before work that needs no font
//   ...
//   FontWarmUp::wait();    // before the first font is asked for (the first window)
//
// A second start() does nothing; wait() without a start, or after the load ended, returns at once.
// The wait matters: a font asked for while the load runs would make the font library load its
// configuration a second time beside it.
//
// Thread-safety: any thread.
#pragma once

namespace platform::app {

class FontWarmUp {
 public:
  static void start();
  static void wait();
  // Whether a load was started and has ended.
  static bool done();
};

}  // namespace platform::app
