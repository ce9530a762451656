// OpenSSL loaded on the first call into it (libssl, which brings libcrypto), for a program linked
// with platform_openssl_on_first_call instead of the libraries: the application, whose window is
// painted before it needs a digest, a certificate or TLS. Right after the load comes OpenSSL's first
// initialisation, with its clean-up at exit switched off (as platform/net's start-up does for the
// programs linked with OpenSSL: transfers may still run inside it while the process exits).
#include <dlfcn.h>
#include <openssl/crypto.h>

#include "platform/loader/LibraryOnFirstCall.h"

namespace {

void initialise(void* handle) {
  auto init = reinterpret_cast<decltype(&OPENSSL_init_crypto)>(::dlsym(handle, "OPENSSL_init_crypto"));
  if (init) init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

platform::loader::OnFirstCallLibrary gOpenSsl{"libssl.so.3", initialise};

}  // namespace

AG_ON_FIRST_CALL_LIBRARY(openssl, gOpenSsl);
#define AG_OPENSSL_FUNCTION(name) AG_ON_FIRST_CALL_STUB(openssl, name);
#include "platform/loader/OpenSslFunctions.def"
#undef AG_OPENSSL_FUNCTION
