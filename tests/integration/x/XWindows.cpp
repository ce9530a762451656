/*
 * Questions an X server over a connection of its own, separate from that of the application whose
 * windows it looks at. The constructor opens that connection, each query uses it, and the
 * destructor closes it. Without a connection the queries return default or empty results instead
 * of failing.
 */
#include "tests/integration/x/XWindows.h"

#include <X11/Xlib.h>

namespace integration {

namespace {

// Errors for windows that are gone are answers here, not reasons to end the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XWindows::XWindows(const std::string& display) {
  // The handler is process-wide. Xlib's default one exits the process on a protocol error, such as
  // a window destroyed between two calls.
  XSetErrorHandler(ignoreErrors);
  display_ = XOpenDisplay(display.c_str());
}

XWindows::~XWindows() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

XWindowState XWindows::state(unsigned long window) {
  XWindowState out;
  auto* d = static_cast<Display*>(display_);
  if (!d || !window) return out;
  XSync(d, False);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, Window(window), &attributes)) return out;
  out.exists = true;
  out.viewable = attributes.map_state == IsViewable;
  // Up to the child of the root that holds it.
  Window at = Window(window), root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // A window manager may have put the window inside a frame. With window 5 in frame 9 under the
  // root, the first pass moves to 9 and the second stops there. If a query fails midway, exists
  // and viewable stay filled and stackIndex stays -1.
  for (;;) {
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) return out;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    at = parent;
  }
  out.frame = at;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return out;
  // XQueryTree lists children from bottom to top, so a higher index is nearer the viewer.
  for (unsigned int i = 0; i < count; ++i)
    if (children[i] == at) out.stackIndex = int(i);
  if (children) XFree(children);
  return out;
}

std::vector<unsigned long> XWindows::viewableNamed(const std::string& name) {
  std::vector<unsigned long> out;
  auto* d = static_cast<Display*>(display_);
  if (!d) return out;
  XSync(d, False);
  std::vector<Window> pending{DefaultRootWindow(d)};
  while (!pending.empty()) {
    Window at = pending.back();
    pending.pop_back();
    char* title = nullptr;
    if (XFetchName(d, at, &title) && title) {
      XWindowAttributes attributes;
      // Children are searched even when the title matches, so nested windows of the same name are
      // all returned.
      if (name == title && XGetWindowAttributes(d, at, &attributes) && attributes.map_state == IsViewable) out.push_back(at);
      XFree(title);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) continue;
    pending.insert(pending.end(), children, children + count);
    if (children) XFree(children);
  }
  return out;
}

bool XWindows::close(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  if (!d || !window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(window);
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // True means it was sent, not that the window has closed.
  bool sent = XSendEvent(d, Window(window), False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

}  // namespace integration
