// libcurl, loaded when the first transfer or URL needs it instead of with the program. A program
// that shows a window before it makes its first request (the application) then maps neither
// libcurl nor the libraries libcurl brings with it (TLS, Kerberos, LDAP, SSH, IDN, ...) before the
// window is painted, and can have them loaded on a thread of its own once it is.
//
// Only this folder's sources include this header: the rest of the project reaches libcurl through
// the URL-loading system.
//
// Thread-safety: every function may be called from any thread. A caller that needs the library
// while another thread loads it waits for that load and then goes on with it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace platform::net::curl {

// The file that is loaded (libcurl's ABI 4).
inline constexpr const char* kLibraryFile = "libcurl.so.4";

// The functions of libcurl the URL-loading system calls.
struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_free) free;
};

// The library's functions, loaded by the first call (which waits for the load, as do the calls
// made while it runs); null when the library or one of its functions cannot be loaded, for good
// (loadError() says why).
const Api* api();
// Whether the library is loaded; never waits.
bool loaded();
// Why the library could not be loaded; empty while it was not tried or when it loaded.
std::string loadError();
// Loads the library on a thread of its own, unless it is loaded or being loaded; returns at once.
void loadInBackground();

}  // namespace platform::net::curl
