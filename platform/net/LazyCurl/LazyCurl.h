// libcurl loaded when it is first called, for a program whose start should not pay for it: linked
// into such a program (beside platform_net_UrlSession, with --as-needed), this library defines the
// libcurl functions the tree calls, each a jump through a slot. The first call through any slot
// loads "libcurl.so.4" and fills every slot; later calls cost one indirect jump. Callers use
// <curl/curl.h> as before and are unchanged.
//
// When the library cannot be loaded or lacks one of the functions, the program says so on
// standard error and aborts, as the loader would have refused to start it.
//
// x86-64 only. Thread-safety: any thread; concurrent first calls load the library once.
#pragma once

namespace platform::net::lazycurl {

// Loads libcurl now and fills the slots (what the first call does); true when they are filled.
bool bindNow();
// Loads it on a thread of its own, beside the caller's work, for a program that will need it soon:
// a first call made meanwhile waits for that load.
void bindAhead();
// Whether the slots are filled.
bool bound();

}  // namespace platform::net::lazycurl
