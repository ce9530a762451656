// The application object's lifecycle notifications, posted on the process's local notification
// centre (platform/notify) on the main thread, with no object and no user info:
//
//   will / did finish launching   once, around the application delegate's launch callbacks
//   will / did become active      when the application's windows gain the focus
//   will / did resign active      when they lose it
//   will terminate                once, when the event loop is about to end
//
// Observers (the crash and usage reporting component among them) register with
// NotificationCenter::defaultCenter() under these names. The GUI event loop's bridge (qt/) posts
// them; postLifecycleNotification() keeps the order rules below for every poster:
//   - "finish launching" and "terminate" are posted at most once per process, in that order;
//   - "become" and "resign" alternate (a second "become" without a "resign" is dropped), and only
//     between "did finish launching" and "will terminate".
#pragma once

#include <string_view>

namespace platform::app {

inline constexpr std::string_view kWillFinishLaunching = "NSApplicationWillFinishLaunchingNotification";
inline constexpr std::string_view kDidFinishLaunching = "NSApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view kWillBecomeActive = "NSApplicationWillBecomeActiveNotification";
inline constexpr std::string_view kDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kWillResignActive = "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view kDidResignActive = "NSApplicationDidResignActiveNotification";
inline constexpr std::string_view kWillTerminate = "NSApplicationWillTerminateNotification";

enum class LifecycleEvent { WillFinishLaunching, DidFinishLaunching, BecomeActive, ResignActive, WillTerminate };

// Posts the notification(s) of event when the order rules allow it (BecomeActive posts "will" then
// "did", ResignActive likewise); returns whether anything was posted. Call on the main thread.
bool postLifecycleNotification(LifecycleEvent event);

// Whether the application is active now (after BecomeActive, before ResignActive).
bool isApplicationActive();

// Forgets the state (tests that play several launches in one process).
void resetLifecycleForTesting();

}  // namespace platform::app
