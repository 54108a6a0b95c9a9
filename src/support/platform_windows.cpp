#include "support/platform.h"

namespace tellvane::platform {

System current_system() {
  return System::windows;
}

} // namespace tellvane::platform
