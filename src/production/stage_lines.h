#pragma once

// The stage lines of the output protocol, which the workbench turns into progress in the
// browser: an empty line, then "[{step}] 阶段开始 · {detail}"; and "[{step}] 阶段完成" once the
// step succeeded. A failed step prints no end line.

#include <string_view>

namespace tellvane::production {

void stage_start(std::string_view step, std::string_view detail);
void stage_end(std::string_view step);

// An empty line and the line ("[parse] 解析 content.md ...") in one write, so that parallel
// steps cannot split them.
void section_line(std::string_view line);

} // namespace tellvane::production
