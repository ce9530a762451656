// A program of the URL-loading system alone (not linked with libcurl), as the application is: it
// makes a session, parses a URL past the fast parse and sends a request to a closed port, and
// prints a line for each outcome. The tests run it with and without the library on the system.
#include <cstdio>

#include "platform/net/UrlSession/TransferLibrary.h"
#include "platform/net/UrlSession/UrlConnection.h"
#include "platform/net/UrlSession/UrlSession.h"

using namespace platform::net;

int main() {
  auto session = UrlSession::create(UrlSessionConfiguration::defaultSessionConfiguration(), nullptr);
  std::printf("session: %s\n", session ? "made" : "none");
  std::printf("library: %s\n", transferLibraryLoaded() ? "loaded" : "not loaded");
  auto url = Url::parse("http://127.0.0.1:9/probe");
  if (!url) {
    std::printf("url: none\n");
    return 0;
  }
  auto result = UrlConnection::sendSynchronousRequest(UrlRequest(*url));
  if (result.error) std::printf("request: failed %lld %s\n", (long long)result.error->code, result.error->localizedDescription().c_str());
  else std::printf("request: answered\n");
  return 0;
}
