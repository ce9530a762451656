#include "platform/app/qt/FontWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace platform::app {

// FcInit loads the configuration once per process; a later caller (Qt's font database) gets the
// loaded one.
FontWarmUp::FontWarmUp() : thread_([] { (void)FcInit(); }) {}

FontWarmUp::~FontWarmUp() { wait(); }

void FontWarmUp::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform::app
