// Runs one side of the multi-process tests of the foundation utilities:
//   defaults <file> <prefix> <count>       one DornUserDefaults object sets <prefix><i> = i and
//                                          synchronizes after each change (exit 1 on a failed write)
//   keychain-set <root> <identifier> <secret>
//   keychain-get <root> <identifier>       prints the item's secret
#include <cstdio>
#include <cstdlib>
#include <string>

#include "components/DornComponents/Foundation/DornUserDefaults.h"
#include "components/DornComponents/Foundation/ZULKeychainItemWrapper.h"
#include "platform/root/Root.h"

namespace kc = platform::keychain;

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "defaults" && argc == 5) {
    DornUserDefaults defaults(argv[2]);
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      defaults.setInteger(i, std::string(argv[3]) + std::to_string(i));
      if (!defaults.synchronize()) return 1;
    }
    return 0;
  }
  if (verb == "keychain-set" && argc == 5) {
    platform::root::setRoot(argv[2]);
    ZULKeychainItemWrapper item(argv[3], std::nullopt);
    return item.setObject(platform::Value(std::string(argv[4])), kc::kSecValueData) ? 0 : 1;
  }
  if (verb == "keychain-get" && argc == 4) {
    platform::root::setRoot(argv[2]);
    ZULKeychainItemWrapper item(argv[3], std::nullopt);
    platform::Value value = item.objectForKey(kc::kSecValueData);
    const std::string* secret = value.asString();
    if (!secret) return 1;
    std::fputs(secret->c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: %s defaults|keychain-set|keychain-get ...\n", argv[0]);
  return 2;
}
