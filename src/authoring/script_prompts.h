#pragma once

// The words the script writer sends besides the channel prompt: the rules appended for the
// turn, the user message, the tool definitions, and the message that withdraws the tools.

#include "support/json.h"

#include <string>
#include <string_view>

namespace tellvane::authoring {

// The channel prompt, a "---" rule and the section "## 本回合附加说明" with the research rules
// (naming `local_article_cap`, the most earlier scripts kept) or, without research, the rules
// for editing already-researched material.
std::string script_system_prompt(std::string_view channel_prompt, bool allow_research,
                                 int local_article_cap);

// The instruction for the turn, a blank line, then the material.
std::string script_user_message(std::string_view material, bool allow_research);

// The six functions the model may call while researching.
const Json& script_tool_definitions();

// The answer to a search once the reference budget is spent.
std::string reference_budget_message(int reference_cap, int content_char_cap);

// Sent after the last research turn: `reason` (the budget message, or the note that the
// research turns are used up) followed by the demand for the final text without tools.
std::string write_now_message(std::string_view reason);
inline constexpr std::string_view RESEARCH_TURNS_USED_UP =
    "联网检索轮次已用完。请基于现有材料和工具结果，";

} // namespace tellvane::authoring
