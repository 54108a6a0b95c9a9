#include "workbench/jobs/job_report.h"

#include "support/text.h"

#include <array>
#include <vector>

namespace tellvane::workbench {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The lines of a log: "\n", "\r\n" and "\r" all end one (the encoder's progress uses "\r").
std::vector<std::string_view> log_lines(std::string_view log) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] != '\n' && log[i] != '\r') continue;
    lines.push_back(log.substr(start, i - start));
    if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < log.size()) lines.push_back(log.substr(start));
  return lines;
}

// When the stop printed no advice of its own: what usually helps, by what the reason names.
std::string advice_for(std::string_view error) {
  struct Rule {
    std::string_view needle;
    std::string_view hint;
  };
  static constexpr std::array<Rule, 7> rules = {{
      {"付费自动重试",
       "云服务连续出错，检查网络和服务状态后单独重新制作这个主题；已完成的产物会被保留并跳过"},
      {"槽位已满", "另一项生图任务占着名额，等它结束后重新制作这个主题"},
      {"余额", "到服务商控制台充值后重新制作这个主题"},
      {"密钥", "到「设置」检查对应服务的密钥后重新制作"},
      {"API Key", "到「设置」检查对应服务的密钥后重新制作"},
      {"content.md", "到「文案」页检查或重新生成文案后再制作"},
      {"场景图", "到「制作」页查看失败的场景图，修改提示词后重新制作"},
  }};
  for (const auto& rule : rules)
    if (contains(error, rule.needle)) return std::string(rule.hint);
  return "打开这个主题的日志查看详情，处理后重新制作";
}

} // namespace

JobLogSummary summarize_job_log(std::string_view log) {
  JobLogSummary out;
  std::string exit_line;
  bool in_stop_block = false; // the indented lines under a "⛔" stop are its advice
  for (std::string_view raw : log_lines(log)) {
    // The runner's echo of the child's command line carries the topic's name, which may hold
    // anything, and says nothing about how the run went.
    if (starts_with(raw, "$ ")) continue;
    const std::string line = text::strip(raw);
    if (line.empty()) {
      in_stop_block = false;
      continue;
    }
    if (contains(line, "[retry] 全局付费重试")) {
      ++out.retries;
      continue;
    }
    if (in_stop_block && (raw.front() == ' ' || raw.front() == '\t')) {
      if (out.hint.empty() && starts_with(line, "请")) out.hint = line;
      continue;
    }
    in_stop_block = false;
    if (!out.error.empty()) continue;
    if (starts_with(line, "job failed: ")) {
      // "job failed: <kind>: <reason>": the reason is the user's part.
      const auto reason = line.find(": ", 12);
      out.error = reason == std::string::npos ? line.substr(12) : line.substr(reason + 2);
    } else if (starts_with(line, "运行失败: ")) {
      out.error = line.substr(std::string_view("运行失败: ").size());
    } else if (contains(line, "⛔")) {
      out.error = line;
      in_stop_block = true;
    } else if (contains(line, "阶段失败 · ")) {
      out.error = line;
    } else if (starts_with(line, "process exited with code ")) {
      exit_line = "制作进程异常退出（退出码 " +
                  line.substr(std::string_view("process exited with code ").size()) +
                  "），详情见完整日志";
    }
  }
  if (out.error.empty()) out.error = exit_line;
  if (!out.error.empty() && out.hint.empty()) out.hint = advice_for(out.error);
  return out;
}

} // namespace tellvane::workbench
