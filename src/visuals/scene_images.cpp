/*
 * Generates every picture through one entry point, with batches running on top of it.
 * generate_image keeps a readable file already at the path; otherwise it routes by the active
 * image provider. Only the Ark path draws: it writes the PNG plus a "<stem>.md" prompt file, and
 * retries a content-safety refusal once with a prompt cleaned through kSanitizeTable.
 * generate_scene_images_report first settles scenes from user-supplied or existing files, then
 * gives the rest to a worker pool that takes jobs from a shared atomic index under the
 * cross-process image slots. Per-scene failures are collected, while a budget error stops the pool
 * and is rethrown after every worker has joined. run_image_tasks uses the same worker and slot
 * scheme for caller-supplied jobs.
 */
#include "visuals/scene_images.h"

#include "production/concurrency.h"
#include "production/retry_budget.h"
#include "storage/topic_folders.h"
#include "support/console.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/image_check.h"
#include "visuals/image_errors.h"
#include "visuals/image_volcengine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tellvane::visuals {

namespace {

using std::string_view_literals::operator""sv;

// Words the image services refuse, with harmless stand-ins, applied in this order: longer
// phrases come before the words they contain so that they keep their more specific wording.
constexpr std::array<std::pair<std::string_view, std::string_view>, 102> kSanitizeTable = {{
    // National symbols
    {"中国国旗", "红色飘带装饰"},
    {"五星红旗", "红色飘带装饰"},
    {"国旗图标", "红色飘带装饰"},
    {"国旗剪影", "红色飘带装饰"},
    {"国旗", "红色飘带"},
    {"党旗", "红色旗帜装饰"},
    {"军旗", "军队旗帜装饰"},
    // Political leaders, by role
    {"习近平", "领导人"},
    {"胡锦涛", "领导人"},
    {"特朗普第二次访华", "第二次跨洋商务行"},
    {"特朗普首次访华", "首次跨洋商务行"},
    {"特朗普访华", "跨洋商务行"},
    {"特朗普通行证", "代表团通行证"},
    {"特朗普", "美方代表团"},
    {"拜登", "前任领导人"},
    {"奥巴马", "前任领导人"},
    {"普京", "外国领导人"},
    {"Trump", "Delegation"},
    // Government places and offices
    {"白宫通行证", "贵宾通行证"},
    {"白宫", "总统官邸剪影"},
    {"空军一号", "商务客机"},
    {"Air Force One", "Business Jet"},
    {"AIR FORCE ONE", "BUSINESS JET"},
    {"AirForceOne", "BusinessJet"},
    {"政商专机", "商务客机"},
    {"国徽", "图案"},
    {"天安门", "古代城楼"},
    {"中南海", "行政办公区剪影"},
    {"人民大会堂", "大型会议厅"},
    {"国务院联防联控机制", "官方联防联控机制"},
    {"国务院医改领导小组", "官方医改协调机制"},
    {"国务院办公厅", "官方办公厅"},
    {"国务院文件", "官方政策文件"},
    {"国务院公报", "官方政策公报"},
    {"国务院通知", "官方政策通知"},
    {"国务院公告", "官方政策公告"},
    {"国务院发布", "官方发布"},
    {"国务院印发", "官方印发"},
    {"国务院", "官方机构"},
    {"中央政府", "国家管理机构"},
    {"中央文件", "官方政策文件"},
    // Business figures, by role
    {"黄仁勋", "一位科技公司CEO"},
    {"Jensen Huang", "TECH CEO"},
    {"Jensen", "Tech CEO"},
    {"马斯克", "一位科技领袖"},
    {"Elon Musk", "Tech Leader"},
    {"Musk", "Tech Leader"},
    {"库克", "一位科技领袖"},
    {"Tim Cook", "Tech Leader"},
    {"贝索斯", "一位电商领袖"},
    {"Bezos", "Ecom Leader"},
    {"扎克伯格", "一位社交平台领袖"},
    {"Zuckerberg", "Social Leader"},
    // Company logos
    {"英伟达LOGO", "AI 芯片公司图标"},
    {"英伟达 LOGO", "AI 芯片公司图标"},
    {"NVIDIA LOGO", "AI chip company icon"},
    {"英伟达芯片", "AI 算力芯片"},
    {"华为LOGO", "通信巨头图标"},
    {"华为 LOGO", "通信巨头图标"},
    {"Apple LOGO", "Tech giant icon"},
    {"苹果LOGO", "科技巨头图标"},
    {"苹果 LOGO", "科技巨头图标"},
    {"Tesla LOGO", "EV maker icon"},
    {"特斯拉LOGO", "电动车巨头图标"},
    {"高盛LOGO", "投行行业图标"},
    {"高盛 LOGO", "投行行业图标"},
    {"高盛", "投行剪影"},
    {"波音LOGO", "航空企业图标"},
    {"波音 LOGO", "航空企业图标"},
    {"波音", "航空企业剪影"},
    {"通用电气LOGO", "工业企业图标"},
    {"通用电气 LOGO", "工业企业图标"},
    {"通用电气", "工业企业剪影"},
    {"GE LOGO", "Industrial icon"},
    {"Goldman Sachs LOGO", "Investment bank icon"},
    {"Boeing LOGO", "Aviation icon"},
    // Place names
    {"远东大都市", "北方大城市"},
    {"远东", "北方"},
    {"Far East", "Northern"},
    {"北京市", "北方大城市"},
    {"北京", "北方大城市"},
    {"Beijing", "Northern Metropolis"},
    {"BEIJING", "NORTHERN METROPOLIS"},
    // Gambling and other words
    {"澳门博彩专营权", "澳门娱乐业专营资格"},
    {"澳娱旗下娱乐场", "旗下场馆"},
    {"葡京娱乐场", "葡京地标建筑"},
    {"新花园娱乐场", "新花园综合项目"},
    {"博彩+旅游网络", "文旅+交通网络"},
    {"博彩技术", "运营经验"},
    {"博彩牌照", "专营资格"},
    {"娱乐场", "场馆"},
    {"博彩", "文旅娱乐"},
    {"赛狗场", "文体场馆"},
    {"回力球场", "文体设施"},
    {"政治能量", "协调能力"},
    {"中标", "获得资格"},
    {"赌场", "综合场馆"},
    {"扑克牌", "档案卡"},
    {"牌面", "卡面"},
    {"Dealer:", "Supplier:"},
    {"Receiver:", "Demander:"},
    {"NOT ACE", "ZERO SALES"},
}};

// Counts the Chinese enumeration comma, the full-width comma and the ASCII comma as one class, so
// a mixed run such as "，," collapses as a single run in sanitize_image_prompt.
bool is_list_separator(char32_t c) {
  return c == U'、' || c == U'，' || c == U',';
}

// Cuts by code points, not bytes, so a Chinese prompt is never split inside a character. "..." is
// appended even when the prompt is shorter than n.
std::string prompt_preview(std::string_view prompt, std::size_t n) {
  return text::cp_cut(prompt, n) + "...";
}

std::string file_name_of(const fs::path& path) {
  return path.filename().string();
}

// Uses the error_code overload, so a path that cannot be examined reads as absent instead of
// throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path generate_with_ark(const config::Settings& settings, const std::string& prompt,
                           const fs::path& output_path, std::string_view size,
                           bool allow_sensitive_retry, std::string_view purpose) {
  // A failure to create the directory is ignored here; it surfaces later as the write_atomic
  // error.
  std::error_code ec;
  if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path(), ec);
  if (text::is_blank(settings.ARK_API_KEY))
    throw Error(ErrorKind::invalid, "请先在 .env 中配置 ARK_API_KEY");
  const bool web_search = ark_web_search_enabled(settings, purpose);
  console::print("  正在生成图片: " + file_name_of(output_path));
  console::print("    提示词: " + prompt_preview(prompt, 60));
  if (web_search) console::print("    联网搜索: 已开启（seedream-5.0-lite）");

  ArkImageResult result;
  try {
    result = ark_generate_image(ArkImageRequest{text::strip(settings.ARK_API_KEY),
                                                text::strip(settings.ARK_IMAGE_MODEL), prompt,
                                                std::string(size), web_search});
  } catch (const ImageServiceError& e) {
    // Only a recognised content-safety refusal is retried, and only while the flag allows it.
    // Other service errors, and refusals on the retry itself, propagate unchanged.
    if (!allow_sensitive_retry || !is_ark_sensitive_refusal(e)) throw;
    const std::string cleaned = sanitize_image_prompt(prompt);
    // If cleaning changes nothing, or leaves nothing, a second request would only be refused
    // again, so the original error is rethrown.
    if (cleaned.empty() || cleaned == prompt) throw;
    console::print(
        "  ⚠️  命中 Ark 内容安全拦截，已自动剥离敏感词并重试一次");
    console::print("    净化后提示词: " + prompt_preview(cleaned, 60));
    // Draws one unit from the production retry budget before the second request; budget errors are
    // what generate_scene_images_report treats as fatal for the batch.
    production::try_consume_retry("Ark内容安全净化");
    // Goes back through generate_image with allow_sensitive_retry false, so provider routing and
    // the existing-file check run again and the cleaned prompt gets at most one further attempt.
    return generate_image(cleaned, output_path, size, false, purpose);
  }
  if (web_search && result.web_search_count)
    console::print(fmt::format("    联网搜索次数: {}", *result.web_search_count));

  // The image is written before its prompt file; a failure writing the prompt file below only
  // warns, so the picture stays and counts as generated.
  files::write_atomic(output_path, result.png);
  try {
    files::write_atomic(prompt_sidecar_path(output_path),
                        prompt_sidecar_text(file_name_of(output_path), prompt));
  } catch (const std::exception& e) {
    console::print(fmt::format("  警告：写入提示词文件 {} 失败: {}",
                               file_name_of(prompt_sidecar_path(output_path)), e.what()));
  }
  // Size is shown in KiB with no decimals: a 512000-byte PNG prints as 500 KB.
  console::print(fmt::format("  图片已保存: {} ({:.0f} KB)", output_path.string(),
                             static_cast<double>(result.png.size()) / 1024.0));
  return output_path;
}

// The two alternative services are separate modules that this build does not contain yet;
// choosing one must say so plainly instead of quietly drawing with another service.
[[noreturn]] void provider_not_built(std::string_view label) {
  // The label picks which key name the message tells the user to clear.
  throw Error(ErrorKind::invalid,
              fmt::format("{} 生图服务还未包含在本版本中；请在设置中把 IMAGE_PROVIDER 改为 ark，"
                          "或清空 {} 的密钥以改用 Ark",
                          label, label == "API易" ? "APIYI_API_KEY" : "SSY_API_KEY"));
}

// Balance errors are told apart by their dynamic type, not by kind, so one_line_error and the
// failure report can treat them separately.
bool is_balance_error(const std::exception& e) {
  return dynamic_cast<const ImageBalanceError*>(&e) != nullptr;
}

// balance repeats failure.balance_error; print_failure_report reads this copy.
struct RecordedFailure {
  SceneFailure failure;
  bool balance = false;
};

void print_failure_report(const std::vector<RecordedFailure>& failures) {
  if (failures.empty()) return;
  // A rule of 56 box-drawing characters, indented by two blanks like the other report lines.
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
  // failures is non-empty here, so all_of is true only when every skipped scene failed on balance.
  // A single other failure switches the advice to editing prompts.
  const bool all_balance = std::all_of(failures.begin(), failures.end(),
                                       [](const RecordedFailure& f) { return f.balance; });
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

// Overwrites any file already at the destination. Returns false only when the copy itself fails; a
// failure to carry over the modification time is ignored and still counts as success.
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

// A null flag means the caller gave no cancellation, which reads as not cancelled.
bool is_set(const production::CancelFlag& cancel) {
  return cancel && cancel->load();
}

} // namespace

// --- provider routing -------------------------------------------------------------------------

std::optional<int> image_batch_limit(const config::Settings& settings) {
  // Ark always uses the fixed default; GPT_IMAGE_CONCURRENCY is read only for the other providers.
  const std::string provider = config::active_image_provider(settings);
  if (provider == "ark") return production::DEFAULT_IMAGE_CONCURRENCY;
  // Trimmed and lower-cased, so " ALL " means unlimited. Values other than all, 1, 3 or 5 (such as
  // "2" or "") fall back to the provider's default.
  const std::string setting = text::ascii_lower(text::strip(settings.GPT_IMAGE_CONCURRENCY));
  if (setting == "all") return std::nullopt;
  if (setting == "1") return 1;
  if (setting == "3") return 3;
  if (setting == "5") return 5;
  return provider == "apiyi" ? production::APIYI_IMAGE_CONCURRENCY : production::SSY_IMAGE_CONCURRENCY;
}

std::optional<int> image_batch_limit() {
  return image_batch_limit(*config::settings());
}

bool is_full_image_concurrency(const config::Settings& settings) {
  return !image_batch_limit(settings).has_value();
}

bool is_full_image_concurrency() {
  return is_full_image_concurrency(*config::settings());
}

bool ark_web_search_enabled(const config::Settings& settings, std::string_view purpose) {
  // A model without web search disables it for every purpose. Purposes other than "cover" and
  // "scene" never enable it.
  if (!config::ark_image_model_supports_web_search(settings.ARK_IMAGE_MODEL)) return false;
  if (purpose == "cover") return settings.ARK_IMAGE_WEB_SEARCH_COVER;
  if (purpose == "scene") return settings.ARK_IMAGE_WEB_SEARCH_SCENE;
  return false;
}

// --- single images ----------------------------------------------------------------------------

std::string sanitize_image_prompt(std::string_view prompt) {
  std::string s(prompt);
  // Replacements run in table order over the whole string, so an earlier, longer phrase is
  // rewritten before a shorter word inside it can match.
  for (const auto& [word, replacement] : kSanitizeTable)
    s = text::replace_all(s, word, replacement);
  const std::u32string in = text::to_u32(s);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::size_t j = i;
    // A run of two or more separators becomes one "、"; a single separator is kept as it was.
    // Example: "A，，B" becomes "A、B", while "A，B" is unchanged.
    if (is_list_separator(in[i])) {
      while (j < in.size() && is_list_separator(in[j]))
        ++j;
      out += (j - i >= 2) ? std::u32string(U"、") : std::u32string(1, in[i]);
    } else if (text::is_space(in[i])) {
      while (j < in.size() && text::is_space(in[j]))
        ++j;
      out += (j - i >= 2) ? std::u32string(U" ") : std::u32string(1, in[i]);
    } else {
      out += in[i];
      j = i + 1;
    }
    i = j;
  }
  return text::strip(text::from_u32(out));
}

std::string prompt_sidecar_text(std::string_view image_name, std::string_view prompt) {
  return fmt::format("# {} 生图提示词\n\n{}\n", image_name, text::strip(prompt));
}

fs::path prompt_sidecar_path(const fs::path& image_path) {
  // Same folder and stem with the extension swapped: s_03.png gets s_03.md.
  fs::path sidecar = image_path;
  sidecar.replace_extension(".md");
  return sidecar;
}

void remove_image_with_sidecar(const fs::path& image_path) noexcept {
  // One error_code is shared, so the prompt file is still removed when the image removal fails.
  std::error_code ec;
  fs::remove(image_path, ec);
  fs::remove(prompt_sidecar_path(image_path), ec);
}

fs::path generate_image(const std::string& prompt, const fs::path& output_path,
                        std::string_view size, bool allow_sensitive_retry,
                        std::string_view purpose) {
  // A readable file is returned without contacting any service, which is what lets reruns skip
  // finished images. An unreadable one is deleted and drawn again.
  if (file_exists(output_path)) {
    if (is_readable_image(output_path)) {
      console::print("  图片已存在，跳过: " + output_path.string());
      return output_path;
    }
    console::print("  ⚠️  图片文件损坏，重新生成: " + output_path.string());
    std::error_code ec;
    fs::remove(output_path, ec);
  }
  // Settings are read on every call, so a change of provider applies to the next image.
  const auto settings = config::settings();
  const std::string provider = config::active_image_provider(*settings);
  if (provider == "apiyi") provider_not_built("API易");
  if (provider == "shengsuanyun") provider_not_built("胜算云");
  return generate_with_ark(*settings, prompt, output_path, size, allow_sensitive_retry, purpose);
}

fs::path generate_cover_background(const std::string& prompt, const fs::path& output_path,
                                   std::string_view orientation) {
  // Any orientation other than "portrait" gets the landscape size.
  const std::string_view size = orientation == "portrait" ? config::IMAGE_SIZE_COVER_PORTRAIT
                                                          : config::IMAGE_SIZE_COVER_LANDSCAPE;
  return generate_image(prompt, output_path, size, true, "cover");
}

// --- batches ----------------------------------------------------------------------------------

std::string one_line_error(const std::exception& error) {
  // "\r\n" is replaced first so a Windows line break becomes one blank rather than two.
  std::string message = text::replace_all(text::replace_all(error.what(), "\r\n", " "), "\n", " ");
  message = text::replace_all(message, "\r", " ");
  // Length and cut are counted in code points: a 200-character message becomes its first 180
  // followed by "...".
  if (text::cp_length(message) > 180) message = text::cp_cut(message, 180) + "...";
  // Balance errors return the bare message with no kind prefix. For other errors, an empty message
  // yields the kind name alone.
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
  // An explicit max_concurrency overrides the provider's limit for the worker count. Whether slots
  // are taken still depends only on the provider limit.
  const int concurrency =
      max_concurrency ? *max_concurrency : (full ? static_cast<int>(prompts.size()) : *limit);
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  SceneGenerationReport report;
  // An empty prompt list or an already-set cancel returns an empty report before any slot is
  // taken.
  if (prompts.empty() || is_set(cancel)) return report;

  // Keyed by 1-based scene number, so reading it in order gives report.paths in scene order
  // whatever order workers finish in.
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
        // When the user folder is the output folder, the file is its own source: it is reused if
        // readable, otherwise deleted and queued for generation.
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
          // If the copy fails, the scene falls through and is queued for generation like any
          // other.
          if (copy_with_times(user_file, output)) {
            ready[index] = output;
            continue;
          }
        }
      }
    }
    // Scenes without a user image are queued even if an output file exists; generate_image then
    // keeps a readable one and the job counts as a success.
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
    // At least one worker, never more than the jobs: with 10 prompts, limit 3 and 4 jobs left
    // there are 3 workers; in full mode with 4 jobs there are 4.
    const int workers = std::min(std::max(1, concurrency), n);
    production::ImageSlots slots;
    // Slots are taken before any thread starts, so a failure to get them throws with nothing
    // generated.
    if (!full) slots = production::acquire_image_slots(workers);

    // Guards ready, finished, failures, fatal and the console lines, which all workers touch.
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    int finished = 0;
    std::exception_ptr fatal;
    // Checked only before a worker takes its next job, so stopping or cancelling lets images
    // already being drawn finish. Jobs never taken appear neither in paths nor in failures.
    auto stopping = [&] { return stop.load() || is_set(cancel); };

    auto run_one = [&](const Job& job) {
      const std::string name = file_name_of(job.path);
      {
        std::lock_guard lock(mutex);
        // finished + 1 counts completed jobs, not started ones, so parallel starts may print the
        // same number.
        console::print(fmt::format("  [images] (开始 {}/{}) 正在生成 {} …", finished + 1, n, name));
      }
      try {
        generate_image(job.prompt, job.path, size, true, "scene");
        std::lock_guard lock(mutex);
        ready[job.index] = job.path;
        ++finished;
        console::print(fmt::format("  [images] 进度 {}/{} ✓ {} 已就绪", finished, n, name));
      } catch (const std::exception& e) {
        // A used-up retry budget or cost guard stops the whole batch: every further picture
        // would be paid for in vain.
        if (kind_of(e) == ErrorKind::budget) {
          // Set before taking the lock so other workers see it at their next loop check. Only the
          // first budget error is kept, the job's files are not removed, and it is not recorded as
          // a scene failure.
          stop = true;
          std::lock_guard lock(mutex);
          if (!fatal) fatal = std::current_exception();
          return;
        }
        const std::string reason = one_line_error(e);
        // Removes any half-written image and prompt file, so a rerun draws this scene again
        // instead of reusing it.
        remove_image_with_sidecar(job.path);
        std::lock_guard lock(mutex);
        console::print(
            fmt::format("  ⚠️  s_{:02d} 生成失败，已跳过：{}", job.index, reason));
        console::print("    原始提示词: " + prompt_preview(job.prompt, 80));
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
          // Each worker takes the next unclaimed job index, so a slow image does not hold up the
          // remaining jobs.
          const std::size_t i = next.fetch_add(1);
          if (i >= jobs.size()) return;
          run_one(jobs[i]);
        }
      });
    for (auto& t : pool)
      t.join();
    // Rethrown only after every worker has joined, so no thread still refers to the locals; no
    // report or failure summary is produced in that case.
    if (fatal) std::rethrow_exception(fatal);
  }

  for (const auto& [index, path] : ready)
    report.paths.push_back(path);
  // Failures arrive in completion order; sorting by scene number makes the report and console list
  // follow the scenes.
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
  // Workers are the task count capped by the provider limit and then by max_concurrency, with at
  // least one: 5 tasks, limit 3, max 2 gives 2.
  int workers = static_cast<int>(tasks.size());
  if (limit) workers = std::min(workers, *limit);
  if (max_concurrency) workers = std::min(workers, *max_concurrency);
  workers = std::max(workers, 1);
  production::ImageSlots slots;
  // Slots are taken only when the provider has a limit; full concurrency runs without them.
  if (limit) slots = production::acquire_image_slots(workers);

  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < tasks.size(); i = next.fetch_add(1)) {
        // After a cancel, workers keep claiming indices but skip them, so the loop drains quickly
        // without running any further task.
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
  // Errors are stored by task position, so the one rethrown is the lowest-indexed failing task,
  // not the first to fail in time.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

} // namespace tellvane::visuals
