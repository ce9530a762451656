#include "platform/net/UrlSession/CurlLibrary.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/net/UrlSession/TransferLibrary.h"

namespace platform::net::curl {
namespace {

struct Loaded {
  std::once_flag once;
  std::atomic<const Api*> api{nullptr};
  std::atomic<bool> tried{false};
  std::mutex mu;
  std::string error;
};

Loaded& state() {
  static Loaded* s = new Loaded();  // never destroyed: transfers may run while the process exits
  return *s;
}

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && error.empty()) error = std::string("libcurl has no ") + name;
  return out != nullptr;
}

void load(Loaded& s) {
  // libcurl brings OpenSSL with it where the program loads OpenSSL on its first call into it: that
  // first call comes here, before libcurl's set-up initialises OpenSSL in its own way.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Never unloaded: the handles the process keeps point into it.
  void* handle = ::dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  std::string error;
  if (!handle) {
    const char* why = ::dlerror();
    error = std::string("cannot load ") + kLibraryFile + ": " + (why ? why : "unknown error");
  } else {
    auto* a = new Api();
    bool ok = true;
#define AG_CURL_RESOLVE(member) ok = resolve(handle, "curl_" #member, a->member, error) && ok
    AG_CURL_RESOLVE(global_init);
    AG_CURL_RESOLVE(version_info);
    AG_CURL_RESOLVE(easy_init);
    AG_CURL_RESOLVE(easy_cleanup);
    AG_CURL_RESOLVE(easy_reset);
    AG_CURL_RESOLVE(easy_setopt);
    AG_CURL_RESOLVE(easy_getinfo);
    AG_CURL_RESOLVE(easy_pause);
    AG_CURL_RESOLVE(easy_strerror);
    AG_CURL_RESOLVE(multi_init);
    AG_CURL_RESOLVE(multi_cleanup);
    AG_CURL_RESOLVE(multi_setopt);
    AG_CURL_RESOLVE(multi_add_handle);
    AG_CURL_RESOLVE(multi_remove_handle);
    AG_CURL_RESOLVE(multi_socket_action);
    AG_CURL_RESOLVE(multi_info_read);
    AG_CURL_RESOLVE(share_init);
    AG_CURL_RESOLVE(share_cleanup);
    AG_CURL_RESOLVE(share_setopt);
    AG_CURL_RESOLVE(slist_append);
    AG_CURL_RESOLVE(slist_free_all);
    AG_CURL_RESOLVE(url);
    AG_CURL_RESOLVE(url_cleanup);
    AG_CURL_RESOLVE(url_get);
    AG_CURL_RESOLVE(url_set);
    AG_CURL_RESOLVE(free);
#undef AG_CURL_RESOLVE
    // libcurl's global set-up once, before any handle is made (it is not safe beside other calls).
    if (ok && a->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      ok = false;
      error = "libcurl's global set-up failed";
    }
    if (ok) s.api.store(a, std::memory_order_release);
    else delete a;
  }
  {
    std::lock_guard lock(s.mu);
    s.error = error;
  }
  s.tried.store(true, std::memory_order_release);
}

}  // namespace

const Api* api() {
  Loaded& s = state();
  if (const Api* a = s.api.load(std::memory_order_acquire)) return a;
  std::call_once(s.once, [&s] { load(s); });
  return s.api.load(std::memory_order_acquire);
}

bool loaded() { return state().api.load(std::memory_order_acquire) != nullptr; }

std::string loadError() {
  Loaded& s = state();
  std::lock_guard lock(s.mu);
  return s.error;
}

void loadInBackground() {
  Loaded& s = state();
  if (s.tried.load(std::memory_order_acquire)) return;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] { (void)api(); }).detach();
}

}  // namespace platform::net::curl

namespace platform::net {

void preloadTransferLibrary() { curl::loadInBackground(); }
bool transferLibraryLoaded() { return curl::loaded(); }

}  // namespace platform::net
