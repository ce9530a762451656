// On desktops whose Qt platform theme can show a desktop-wide menu bar (X11 and Wayland), the first
// QMenuBar asks the session bus whether the desktop's menu registrar runs, on the GUI thread: it
// waits there for Qt's bus thread to start and connect (the bus's address, its authentication and
// greeting), several milliseconds, and longer where no session bus runs and the look for one has
// to fail first. Begun ahead on a thread of its own, the connection is made while the GUI thread
// goes on with its start; Qt keeps one session connection for the process, so the menu bar's
// question finds it made.
//
// Thread-safety: the GUI thread only, after the QGuiApplication is made.
#pragma once

namespace platform::app {

// On the platforms whose menu bars ask the session bus (xcb and Wayland): begins the process's
// session-bus connection on a thread of its own, once; returns at once. Nothing offscreen and on
// the other platforms, where nothing is asked of the bus.
void connectSessionBusAhead();

// Before the first menu bar: waits for a connection begun ahead to be made (or to have failed: no
// bus). Returns at once when none was begun or it is over.
void waitForSessionBusAhead();

}  // namespace platform::app
