#pragma once

// What a finished job's log says for a report: the first line that tells why it failed, what
// the user can do about it, and how many paid retries the run used. The same reading as the
// production page's failure block, so a topic shows the same reason in both places.

#include <string>
#include <string_view>

namespace tellvane::workbench {

struct JobLogSummary {
  std::string error; // empty when the log names no failure
  std::string hint;  // empty with the error
  int retries = 0;   // "[retry] 全局付费重试" lines
};

JobLogSummary summarize_job_log(std::string_view log);

} // namespace tellvane::workbench
