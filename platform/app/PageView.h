// Windows and pages that come on screen, for whoever keeps a trail of what the user saw (the
// crash reporter's breadcrumbs). The GUI bridge (qt/QtPageViews.h) reports each window that is
// shown and each page a stacked container shows; pageDidAppear() hands it to the installed hook.
//
// A page is described by its class chain (its own class name first, then its bases) and its title
// (absent when it has none).
//
// Thread-safety: the hook may be set from any thread; pageDidAppear runs it on the caller's
// thread (the GUI thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::app {

using PageAppearHook = void (*)(const std::vector<std::string>& classChain, const std::optional<std::string>& title);

// Installs hook (null removes it); returns the previous one.
PageAppearHook setPageAppearHook(PageAppearHook hook);

void pageDidAppear(const std::vector<std::string>& classChain, const std::optional<std::string>& title);

}  // namespace platform::app
