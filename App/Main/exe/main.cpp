#include "App/Main/AGAppMain.h"
#include "platform/net/LazyCurl/LazyCurl.h"

int main(int argc, char** argv) {
  // libcurl's tree loads beside the start-up: the crash reporter's start waits for its first
  // request, which needs it.
  platform::net::lazycurl::bindAhead();
  return AGAppMain(argc, argv);
}
