/*
 * Runs MD5 through an OpenSSL context that the object owns. If the constructor could not allocate
 * it, the pointer stays null and Init, Update and Final each return false.
 */
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/cpp/CloudMd5/CMD.h"

#include <openssl/evp.h>

CMD5::CMD5() : ctx_(EVP_MD_CTX_new()) {}

CMD5::~CMD5() {
  EVP_MD_CTX_free(ctx_);
}

bool CMD5::Init() {
  return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
}

bool CMD5::Update(const uint8_t* bytes, uint32_t length) {
  if (ctx_ == nullptr || (bytes == nullptr && length != 0)) {
    return false;
  }
  return length == 0 || EVP_DigestUpdate(ctx_, bytes, length) == 1;
}

bool CMD5::Final() {
  unsigned len = 0;
  return ctx_ != nullptr && EVP_DigestFinal_ex(ctx_, digest_, &len) == 1 && len == kDigestLength;
}
