#include "production/stage_lines.h"

#include "support/console.h"

#include <fmt/format.h>

namespace tellvane::production {

void stage_start(std::string_view step, std::string_view detail) {
  // The empty line and the start line in one write, so that parallel steps cannot split them.
  console::print(fmt::format("\n[{}] 阶段开始 · {}", step, detail));
}

void stage_end(std::string_view step) {
  console::print(fmt::format("[{}] 阶段完成", step));
}

} // namespace tellvane::production
