// This test program is linked with the stubs of OpenSSL and SQLite, not with the libraries: they are
// loaded when the test first calls into them.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool mapped(const char* soname) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(std::string("/") + soname) != std::string::npos;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "failed";
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

constexpr const char* kSha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(OnFirstCall, TheLibraryIsLoadedByTheFirstCallAndAnswersAsItself) {
  ASSERT_FALSE(mapped("libcrypto.so.3"));
  ASSERT_FALSE(mapped("libssl.so.3"));
  EXPECT_EQ(sha256Hex("abc"), kSha256OfAbc);
  EXPECT_TRUE(mapped("libcrypto.so.3"));
  EXPECT_TRUE(mapped("libssl.so.3"));
  EXPECT_FALSE(mapped("libsqlite3.so.0"));
}

// Many threads make their first calls at once, into functions not called before: each waits for
// the one load and gets its own answer.
TEST(OnFirstCall, FirstCallsFromManyThreadsAtOnceEachGetTheirAnswer) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> digests(kThreads), macs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      std::string data = "abc";
      if (t % 2 == 0) {
        digests[t] = sha256Hex(data);
      } else {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const char key[] = "key";
        if (HMAC(EVP_sha256(), key, 3, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length))
          macs[t].assign(reinterpret_cast<char*>(mac), length);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; t += 2) EXPECT_EQ(digests[t], kSha256OfAbc) << "thread " << t;
  EXPECT_EQ(macs[1].size(), 32u);
  for (int t = 3; t < kThreads; t += 2) EXPECT_EQ(macs[t], macs[1]) << "thread " << t;
}

// Every argument reaches the function through its first call: integers, pointers, a double (in a
// vector register) and 64-bit values, with the library already loaded by earlier calls.
TEST(OnFirstCall, ArgumentsOfEveryKindPassThroughAFunctionsFirstCall) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_TRUE(mapped("libsqlite3.so.0"));
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select ?, ?, ?", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_double(stmt, 1, 2.5), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_int64(stmt, 2, int64_t(1) << 40), SQLITE_OK);
  ASSERT_EQ(sqlite3_bind_text64(stmt, 3, "text", 4, SQLITE_TRANSIENT, SQLITE_UTF8), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_double(stmt, 0), 2.5);
  EXPECT_EQ(sqlite3_column_int64(stmt, 1), int64_t(1) << 40);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "text");
  EXPECT_EQ(sqlite3_finalize(stmt), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// OpenSSL's clean-up at exit is switched off by the load: a digest made by the last handler the
// process runs at its exit still works. (With the clean-up on, it would have run before that handler
// and OpenSSL would be gone.)
TEST(OnFirstCall, OpenSslIsStillThereWhenTheProcessExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static int out = fds[1];
    std::atexit([] {
      std::string answer = sha256Hex("abc") == kSha256OfAbc ? "works" : "gone";
      (void)!::write(out, answer.data(), answer.size());
    });
    (void)sha256Hex("abc");  // the load, after the handler above was registered
    std::exit(0);
  }
  ::close(fds[1]);
  char buffer[16] = {};
  ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), "works");
}

// Every function the lists name is one the installed library has: a name it lacks would end the
// program at its first call.
TEST(OnFirstCall, EveryListedFunctionIsInItsLibrary) {
  struct Library {
    const char* file;
    std::vector<const char*> functions;
  } libraries[] = {
      {"libssl.so.3",
       {
#define AG_OPENSSL_FUNCTION(name) #name,
#include "platform/loader/OpenSslFunctions.def"
#undef AG_OPENSSL_FUNCTION
       }},
      {"libsqlite3.so.0",
       {
#define AG_SQLITE_FUNCTION(name) #name,
#include "platform/loader/SqliteFunctions.def"
#undef AG_SQLITE_FUNCTION
       }},
  };
  for (const Library& library : libraries) {
    void* handle = ::dlopen(library.file, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << library.file;
    EXPECT_FALSE(library.functions.empty());
    for (const char* name : library.functions) EXPECT_NE(::dlsym(handle, name), nullptr) << library.file << ": " << name;
  }
}

}  // namespace
