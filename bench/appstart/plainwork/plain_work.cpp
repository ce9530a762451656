// The start-up bench's plain console (../plain/plain_console.cpp) loads this library after its first
// paint and runs appstart_plain_work on a thread of its own: the work the application's start-up
// does behind its window, done plainly with the same libraries, as a developer who wrote the console
// with Qt, libcurl, OpenSSL, zlib and SQLite would do it.
//
// - The two stores the application keeps then: a profile database (its table, index and the six
//   items it records) and a usage database (its table and index; the event is written, then taken
//   out once sent), each written in a transaction.
// - The preferences file written six times and a key file once, each to a temporary file renamed
//   over the old one.
// - The channel's five envelopes posted over HTTPS on one kept-alive connection, the CA file
//   given: the first carries a session key sealed with SM2 under the back end's public key; each
//   body is deflated, sealed with SM4-ECB, signed with HMAC-SHA256 in Base64, and carries a fresh
//   nonce. The bodies have the sizes of the application's envelopes' items. The back end refuses
//   them (it cannot decode them); the exchange costs the client the same.
// - Two version queries over plain HTTP, to the address the application's go to.
//
// Returns how many steps failed; 0 when all ran.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<unsigned char>;

bool writeReplacing(const std::string& path, const std::string& text) {
  std::string temporary = path + ".writing";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

bool execAll(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int stores(const std::string& folder) {
  int failures = 0;
  sqlite3* profile = nullptr;
  if (sqlite3_open((folder + "/profile.db").c_str(), &profile) != SQLITE_OK) {
    ++failures;
  } else {
    bool ok = execAll(profile,
                      "CREATE TABLE IF NOT EXISTS kv_profile (keyID INTEGER UNIQUE, value_type INTEGER, int_value INTEGER, "
                      "float_value FLOAT, string_value TEXT, blob_value BLOB, flag INTEGER);"
                      "CREATE INDEX IF NOT EXISTS kv_profile_key ON kv_profile (keyID ASC);"
                      "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(profile, "INSERT OR REPLACE INTO kv_profile (keyID, value_type, string_value, flag) VALUES (?, 3, ?, 0)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (int key = 10013; ok && key <= 10018; ++key) {
      std::string value = "value of " + std::to_string(key);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_text(insert, 2, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
      ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && execAll(profile, "COMMIT;");
    if (!ok) ++failures;
    sqlite3_close(profile);
  }
  sqlite3* usage = nullptr;
  if (sqlite3_open((folder + "/features.db").c_str(), &usage) != SQLITE_OK) {
    ++failures;
  } else {
    bool ok = execAll(usage,
                      "CREATE TABLE IF NOT EXISTS features (record_id INTEGER PRIMARY KEY, feature_id INTEGER, "
                      "datetime TIMESTAMP DEFAULT CURRENT_TIMESTAMP, count INTEGER DEFAULT 1, int_array_ex BLOB, string_array_ex BLOB);"
                      "CREATE INDEX IF NOT EXISTS features_key ON features (record_id DESC);"
                      "BEGIN; INSERT INTO features (feature_id) VALUES (1008); COMMIT;"
                      "SELECT record_id, feature_id, datetime, count FROM features ORDER BY record_id DESC;"
                      "BEGIN; DELETE FROM features WHERE feature_id = 1008; COMMIT;");
    if (!ok) ++failures;
    sqlite3_close(usage);
  }
  return failures;
}

int settings(const std::string& folder) {
  int failures = 0;
  for (int i = 0; i < 6; ++i) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>AppInstallTime</key>\n\t<real>1797554848.0</real>\n\t<key>StepsDone</key>\n\t<integer>" +
        std::to_string(i) + "</integer>\n</dict>\n</plist>\n";
    if (!writeReplacing(folder + "/preferences.plist", text)) ++failures;
  }
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1 || !writeReplacing(folder + "/.key", std::string(reinterpret_cast<char*>(key), sizeof key)))
    ++failures;
  return failures;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The session key sealed with SM2 under the back end's public key (X||Y in hex).
bool sealedSessionKey(const std::string& publicKeyHex, const Bytes& key, Bytes& sealed) {
  Bytes point{0x04};
  Bytes xy = fromHex(publicKeyHex);
  if (xy.size() != 64) return false;
  point.insert(point.end(), xy.begin(), xy.end());
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* publicKey = nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_END};
  bool ok = from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &publicKey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  EVP_PKEY_CTX* encrypt = ok ? EVP_PKEY_CTX_new(publicKey, nullptr) : nullptr;
  size_t size = 0;
  ok = encrypt && EVP_PKEY_encrypt_init(encrypt) == 1 && EVP_PKEY_encrypt(encrypt, nullptr, &size, key.data(), key.size()) == 1;
  if (ok) {
    sealed.resize(size);
    ok = EVP_PKEY_encrypt(encrypt, sealed.data(), &size, key.data(), key.size()) == 1;
    sealed.resize(size);
  }
  EVP_PKEY_CTX_free(encrypt);
  EVP_PKEY_free(publicKey);
  return ok;
}

// One envelope: the body deflated, sealed with SM4-ECB, signed with HMAC-SHA256 (Base64), a fresh
// nonce, and the sealed session key when there is one, laid end to end.
bool envelope(const Bytes& body, const Bytes& key, const Bytes& keyBlock, std::string& out) {
  Bytes compressed(compressBound(uLong(body.size())));
  uLongf compressedSize = uLongf(compressed.size());
  if (compress2(compressed.data(), &compressedSize, body.data(), uLong(body.size()), Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  compressed.resize(compressedSize);
  Bytes sealed(compressed.size() + 16);
  int n = 0, m = 0;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = cipher && context && EVP_EncryptInit_ex2(context, cipher, key.data(), nullptr, nullptr) == 1 &&
            EVP_EncryptUpdate(context, sealed.data(), &n, compressed.data(), int(compressed.size())) == 1 &&
            EVP_EncryptFinal_ex(context, sealed.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  if (!ok) return false;
  sealed.resize(size_t(n + m));
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macSize = 0;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macContext = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0), OSSL_PARAM_END};
  ok = macContext && EVP_MAC_init(macContext, key.data(), key.size(), params) == 1 &&
       EVP_MAC_update(macContext, sealed.data(), sealed.size()) == 1 && EVP_MAC_final(macContext, mac, &macSize, sizeof mac) == 1;
  EVP_MAC_CTX_free(macContext);
  EVP_MAC_free(hmac);
  if (!ok) return false;
  unsigned char signature[4 * EVP_MAX_MD_SIZE / 3 + 4];
  int signatureSize = EVP_EncodeBlock(signature, mac, int(macSize));
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  out.assign(reinterpret_cast<const char*>(signature), size_t(signatureSize));
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  out.append(reinterpret_cast<const char*>(keyBlock.data()), keyBlock.size());
  out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return true;
}

size_t collect(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

int exchanges(const std::string& backendUrl, const std::string& caFile, const std::string& publicKeyHex,
              const std::string& versionUrl) {
  int failures = 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) return 1;
  // A session key of 16 letters and digits, sealed for the first envelope.
  Bytes sessionKey(16);
  Bytes keyBlock;
  if (RAND_bytes(sessionKey.data(), int(sessionKey.size())) != 1) ++failures;
  for (auto& c : sessionKey) c = (unsigned char)"abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  if (!sealedSessionKey(publicKeyHex, sessionKey, keyBlock)) ++failures;
  // Bodies that give envelopes of about the application's five sizes (385, 308, 340, 388 and 260
  // bytes): its items deflate little, so these are bytes deflate cannot shrink.
  const size_t bodies[] = {174, 206, 238, 286, 158};
  uint32_t state = 2463534242u;
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  for (size_t i = 0; i < sizeof bodies / sizeof bodies[0]; ++i) {
    Bytes body(bodies[i]);
    for (auto& byte : body) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      byte = (unsigned char)state;
    }
    std::string request, answer;
    if (!envelope(body, sessionKey, i == 0 ? keyBlock : Bytes(), request)) {
      ++failures;
      continue;
    }
    curl_easy_setopt(easy, CURLOPT_URL, backendUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(request.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
      ++failures;
  }
  curl_slist_free_all(headers);
  // The version queries: the address refuses them, as it does the application's.
  for (int i = 0; i < 2; ++i) {
    CURL* query = curl_easy_init();
    std::string answer;
    curl_easy_setopt(query, CURLOPT_URL, versionUrl.c_str());
    curl_easy_setopt(query, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(query, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(query, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(query, CURLOPT_TIMEOUT, 10L);
    (void)curl_easy_perform(query);
    curl_easy_cleanup(query);
  }
  curl_easy_cleanup(easy);
  return failures;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int appstart_plain_work(const char* folder, const char* backendUrl,
                                                                           const char* caFile, const char* publicKeyHex,
                                                                           const char* versionUrl) {
  ::mkdir(folder, 0700);
  return stores(folder) + settings(folder) + exchanges(backendUrl, caFile, publicKeyHex, versionUrl);
}
