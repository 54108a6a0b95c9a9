#include "production/stage_lines.h"

#include "support/console.h"

#include <fmt/format.h>
#include <string>

namespace tellvane::production {

void section_line(std::string_view line) {
  console::print("\n" + std::string(line));
}

void stage_start(std::string_view step, std::string_view detail) {
  section_line(fmt::format("[{}] 阶段开始 · {}", step, detail));
}

void stage_end(std::string_view step) {
  console::print(fmt::format("[{}] 阶段完成", step));
}

} // namespace tellvane::production
