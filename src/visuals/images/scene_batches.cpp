/*
 * Produces the scene pictures for a list of prompts, numbered from 1 in prompt order. Existing
 * readable pictures are reused and user-supplied files are copied; every other scene becomes a
 * job. A pool of threads claims jobs through a shared atomic counter, and when `image_batch_limit`
 * gives a limit the pool first acquires global image slots. An ordinary failure is recorded and
 * its scene skipped, but a budget-kind error stops every worker and is rethrown after they join.
 * `run_image_tasks` applies the same pool and slot rules to arbitrary tasks.
 */
#include "visuals/images/scene_batches.h"

#include "production/concurrency.h"
#include "storage/topic_folders.h"
#include "support/console.h"
#include "support/text.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_check.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_routing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

namespace tellvane::visuals {

namespace {

// Balance errors are business errors in the service's own wording; the advice of the report
// and of the pipeline turns on that wording.
bool is_balance_error(const std::exception& e) {
  // A business-kind error is a balance error only if its message also matches the API易 quota
  // wording.
  return kind_of(e) == ErrorKind::business && is_apiyi_quota_error(e.what());
}

struct RecordedFailure {
  SceneFailure failure;
  // Decides which advice `print_failure_report` gives.
  bool balance = false;
};

void print_failure_report(const std::vector<RecordedFailure>& failures) {
  if (failures.empty()) return;
  const std::string rule = "  " + [] {
    std::string s;
    for (int i = 0; i < 56; ++i)
      s += "─";
    return s;
  }();
  console::print("");
  console::print(rule);
  console::print(fmt::format("  ⚠️  场景图失败报告：共 {} "
                             "张已跳过，视频将缺少这些场景，建议人工修复后重跑补齐",
                             failures.size()));
  console::print(rule);
  for (const auto& f : failures) {
    console::print("    - " + f.failure.filename);
    console::print("        失败原因: " + f.failure.reason);
  }
  console::print(rule);
  console::print("  建议操作：");
  const bool all_balance = std::all_of(failures.begin(), failures.end(),
                                       [](const RecordedFailure& f) { return f.balance; });
  // Top-up advice appears only when every failure is a balance error; a single failure of another
  // kind switches the advice to editing prompts.
  if (all_balance) {
    console::print(fmt::format("    1. 请前往 {} 给 API易 账户充值", APIYI_CONSOLE_URL));
    console::print("    2. 充值完成后回到「生产」单跑「分镜」步骤，已存在的图会自动跳过");
  } else {
    console::print(
        "    1. 修改 产物/<模板>/<主题>/content.md 中对应场景图的提示词（去除敏感元素）");
    console::print(
        "    2. "
        "改好后回到「生产」为该主题重新运行流水线，已存在的图会自动跳过，只重新生成失败的几张");
  }
  console::print(rule);
}

// Returns false only when the copy itself fails, and the caller then generates that scene. A
// failure to copy the modification time is ignored.
bool copy_with_times(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    console::print(fmt::format("  警告：复制用户图片 {} 失败: {}", from.string(), ec.message()));
    return false;
  }
  const auto time = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, time, ec);
  return true;
}

// A null flag means the work is never cancelled.
bool is_set(const production::CancelFlag& cancel) {
  return cancel && cancel->load();
}

} // namespace

// Line breaks become spaces, and messages over 180 code points are cut with "..." appended.
// Balance errors keep the service's wording alone; others become "kind: message", or just the kind
// if the message is empty.
std::string one_line_error(const std::exception& error) {
  std::string message = text::replace_all(text::replace_all(error.what(), "\r\n", " "), "\n", " ");
  message = text::replace_all(message, "\r", " ");
  if (text::cp_length(message) > 180) message = text::cp_cut(message, 180) + "...";
  if (is_balance_error(error)) return message;
  const std::string kind = std::string(kind_name(kind_of(error)));
  return message.empty() ? kind : kind + ": " + message;
}

SceneGenerationReport generate_scene_images_report(const std::vector<std::string>& prompts,
                                                   const fs::path& output_dir,
                                                   const std::optional<fs::path>& user_images_dir,
                                                   std::string_view size,
                                                   std::optional<int> max_concurrency,
                                                   const production::CancelFlag& cancel) {
  const std::optional<int> limit = image_batch_limit();
  const bool full = !limit.has_value();
  // An explicit `max_concurrency` wins. Otherwise the count is the number of prompts when there is
  // no limit, or the limit itself; for example, limit 4 with 10 prompts gives 4.
  const int concurrency =
      max_concurrency ? *max_concurrency : (full ? static_cast<int>(prompts.size()) : *limit);
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  SceneGenerationReport report;
  // The output directory is created even when nothing is generated.
  if (prompts.empty() || is_set(cancel)) return report;

  // Keyed by scene number, so `report.paths` comes out in scene order whatever order the workers
  // finish in.
  std::map<int, fs::path> ready; // scene number → image, for the report's order
  struct Job {
    int index;
    fs::path path;
    std::string prompt;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::string name = storage::scene_image_name(index);
    const fs::path output = output_dir / name;
    if (user_images_dir) {
      const fs::path user_file = *user_images_dir / name;
      if (fs::is_regular_file(user_file, ec)) {
        // When the user folder and the output folder hold the same file, a readable picture is
        // reused and an unreadable one is deleted and regenerated. A different file is copied
        // instead, and a failed copy falls through to generation.
        if (fs::equivalent(user_file, output, ec)) {
          if (is_readable_image(output)) {
            console::print("  复用已有图片: " + output.string());
            ready[index] = output;
            continue;
          }
          console::print("  ⚠️  图片文件损坏，重新生成: " + output.string());
          fs::remove(output, ec);
        } else {
          console::print("  使用用户提供的图片: " + user_file.string());
          if (copy_with_times(user_file, output)) {
            ready[index] = output;
            continue;
          }
        }
      }
    }
    jobs.push_back(Job{index, output, prompts[i]});
  }

  std::vector<RecordedFailure> failures;
  if (!jobs.empty()) {
    const int n = static_cast<int>(jobs.size());
    if (full)
      console::print(fmt::format(
          "  [images] GPT-Image-2 完全并发（无跨项目全局限制），并发生成 {} 张场景图 ...", n));
    else
      console::print(fmt::format("  [images] 申请 {} 路全局并发槽位，并发生成 {} 张场景图 ...",
                                 concurrency, n));
    // Clamped to between 1 and the number of jobs; for example, concurrency 4 with 2 jobs gives 2
    // workers, and concurrency 0 gives 1.
    const int workers = std::min(std::max(1, concurrency), n);
    production::ImageSlots slots;
    // Slots are taken only when a global limit exists, and `slots` holds them for the rest of this
    // block.
    if (!full) slots = production::acquire_image_slots(workers);

    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    // Guarded by `mutex`. The "start" number printed is `finished + 1`, so it reflects
    // completions, not starts.
    int finished = 0;
    std::exception_ptr fatal;
    // Checked only before a worker claims its next job; pictures already in progress run to the
    // end.
    auto stopping = [&] { return stop.load() || is_set(cancel); };

    auto run_one = [&](const Job& job) {
      const std::string name = job.path.filename().string();
      {
        std::lock_guard lock(mutex);
        console::print(fmt::format("  [images] (开始 {}/{}) 正在生成 {} …", finished + 1, n, name));
      }
      try {
        generate_image(job.prompt, job.path, size, SafetyRetry::once, "scene");
        std::lock_guard lock(mutex);
        ready[job.index] = job.path;
        ++finished;
        console::print(fmt::format("  [images] 进度 {}/{} ✓ {} 已就绪", finished, n, name));
      } catch (const std::exception& e) {
        // A used-up retry budget or cost guard stops the whole batch: every further picture
        // would be paid for in vain.
        if (kind_of(e) == ErrorKind::budget) {
          // Only the first budget error is kept. This path returns without counting the job or
          // pausing.
          stop = true;
          std::lock_guard lock(mutex);
          if (!fatal) fatal = std::current_exception();
          return;
        }
        const std::string reason = one_line_error(e);
        // Removes the partial file and its sidecar so that a rerun regenerates the scene instead
        // of reusing it.
        remove_image_with_sidecar(job.path);
        std::lock_guard lock(mutex);
        console::print(
            fmt::format("  ⚠️  s_{:02d} 生成失败，已跳过：{}", job.index, reason));
        console::print("    原始提示词: " + text::cp_cut(job.prompt, 80) + "...");
        failures.push_back(
            RecordedFailure{SceneFailure{job.index, name, job.prompt, reason, is_balance_error(e)},
                            is_balance_error(e)});
        ++finished;
        console::print(fmt::format("  [images] 进度 {}/{} ✗ {} 失败（累计失败 {} 张）", finished, n,
                                   name, failures.size()));
      }
      // A short breath between pictures keeps a worker from hitting the service back to back.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        while (!stopping()) {
          // `fetch_add` hands each index to exactly one worker; any index past the end makes that
          // worker exit.
          const std::size_t i = next.fetch_add(1);
          if (i >= jobs.size()) return;
          run_one(jobs[i]);
        }
      });
    for (auto& t : pool)
      t.join();
    // Rethrown only after every thread has joined, so no worker outlives the locals it refers to;
    // the partial report is discarded.
    if (fatal) std::rethrow_exception(fatal);
  }

  for (const auto& [index, path] : ready)
    report.paths.push_back(path);
  // Failures are recorded in completion order, so they are sorted by scene number here.
  std::sort(failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a.failure.index < b.failure.index; });
  for (const auto& f : failures)
    report.failures.push_back(f.failure);
  print_failure_report(failures);
  return report;
}

void run_image_tasks(const std::vector<std::function<void()>>& tasks,
                     std::optional<int> max_concurrency, const production::CancelFlag& cancel) {
  if (tasks.empty() || is_set(cancel)) return;
  const std::optional<int> limit = image_batch_limit();
  // Workers = min(tasks, limit, max_concurrency), at least 1; for example, 6 tasks with limit 3
  // and max 5 give 3.
  int workers = static_cast<int>(tasks.size());
  if (limit) workers = std::min(workers, *limit);
  if (max_concurrency) workers = std::min(workers, *max_concurrency);
  workers = std::max(workers, 1);
  production::ImageSlots slots;
  if (limit) slots = production::acquire_image_slots(workers);

  std::atomic<std::size_t> next{0};
  // One slot per task means workers never write the same element.
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
        // After cancellation, workers keep claiming indices but skip the tasks, until the counter
        // passes the end.
        if (is_set(cancel)) continue;
        try {
          tasks[i]();
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    });
  for (auto& t : pool)
    t.join();
  // Only the error of the lowest-numbered failing task is rethrown; the rest are dropped.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

} // namespace tellvane::visuals
