#include "support/platform.h"

namespace tellvane::platform {

System current_system() {
#if defined(__APPLE__)
  return System::macos;
#else
  return System::other;
#endif
}

} // namespace tellvane::platform
