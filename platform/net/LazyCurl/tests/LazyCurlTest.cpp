// A program linked with the lazy entry points: libcurl is not in it until the first call, every
// kind of call (variadic ones with each argument type, URL parsing, a transfer over a real socket)
// reaches libcurl, and first calls made at once from many threads load it once.
#include "platform/net/LazyCurl/LazyCurl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/UrlSession/UrlConnection.h"
#include "platform/net/UrlSession/tests/SessionTestSupport.h"
#include "platform/net/testserver/HttpTestServer.h"

namespace {

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

// One test: the first call is the point, and the process makes it once.
TEST(LazyCurl, LoadsLibcurlAtTheFirstCallOnceForManyThreadsAndEveryCallReachesIt) {
  ASSERT_FALSE(platform::net::lazycurl::bound());
  EXPECT_FALSE(curlMapped()) << "libcurl is loaded before its first call";

  // Eight threads make their first call at the same moment; each parses a URL through libcurl.
  std::atomic<bool> go{false};
  std::atomic<int> parsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      CURLU* u = curl_url();
      std::string text = "http://host" + std::to_string(i) + ".example:81/p?q=" + std::to_string(i);
      char* host = nullptr;
      if (u && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host == "host" + std::to_string(i) + ".example")
        parsed.fetch_add(1);
      curl_free(host);
      curl_url_cleanup(u);
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(parsed.load(), 8);
  EXPECT_TRUE(platform::net::lazycurl::bound());
  EXPECT_TRUE(curlMapped());

  // Variadic calls with a long, a pointer and a function pointer, read back through getinfo.
  CURL* easy = curl_easy_init();
  ASSERT_TRUE(easy);
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  curl_write_callback write = [](char*, size_t size, size_t n, void*) { return size * n; };
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_slist* list = curl_slist_append(nullptr, "X-A: 1");
  list = curl_slist_append(list, "X-B: 2");
  ASSERT_TRUE(list && list->next);
  EXPECT_STREQ(list->next->data, "X-B: 2");
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);

  // A transfer through the URL-loading layer (multi and share interfaces) on a loopback server.
  using platform::net::testing::HttpTestServer;
  HttpTestServer server([](const platform::net::testing::HttpRequestRecord& r, HttpTestServer::Exchange& ex) {
    ex.respond(200, "got " + r.target);
  });
  auto result = platform::net::UrlConnection::sendSynchronousRequest(platform::net::testing::requestFor(server.url("/lazy")));
  ASSERT_FALSE(result.error) << result.error->localizedDescription();
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode(), 200);
  EXPECT_EQ(platform::net::testing::text(result.data), "got /lazy");
}

}  // namespace
