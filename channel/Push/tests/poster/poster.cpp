// Posts one push broadcast as another process would: the item (command, push id) encoded under
// the broadcast's key.
//
//   channel_push_poster --root R --cmd C --push-id N
//
// Exits 0 when the broadcast was sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/Wire/MZULPelagon.h"
#include "channel/Wire/ZULPelagonSerialize.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/root/Root.h"

int main(int argc, char** argv) {
  std::string root;
  long cmd = 0, pushID = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--root") root = argv[i + 1];
    else if (name == "--cmd") cmd = std::strtol(argv[i + 1], nullptr, 10);
    else if (name == "--push-id") pushID = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (!root.empty()) platform::root::setRoot(root);
  MZULPelagon::SCTessik item;
  item.cmd = int32_t(cmd);
  item.push.pushID = pushID;
  item.body = {'F', 'O', 'R', 'E', 'I', 'G', 'N'};
  std::vector<uint8_t> data;
  if (!ZULPelagonSerializeVellObject(item, data)) return 3;
  platform::notify::DistributedNotificationCenter center;
  auto posted = center.post("ZULPelagonDidReceivePushTessikDataNotification", {},
                            platform::Dictionary{{platform::Value("ZULPelagonNotificationTessikDataKey"), platform::Value(platform::Data(data))}});
  if (!posted) {
    std::fprintf(stderr, "%s\n", posted.error().description().c_str());
    return 1;
  }
  return 0;
}
