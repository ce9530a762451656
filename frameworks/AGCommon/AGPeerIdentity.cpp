/*
 * Asks the group database on each call; a lookup error gives 0, just as a missing group does.
 */
#include "frameworks/AGCommon/AGPeerIdentity.h"

#include <grp.h>

#include <vector>

gid_t AGAdministratorsGroup() {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r("admin", &entry, buf.data(), buf.size(), &found) == 0 && found) return found->gr_gid;
  return 0;
}
