/*
 * Converts a finished video topic into a published article. The inputs are its script, scene
 * images, cover, author notes and references. read_source_state gathers those inputs and lists
 * whatever is missing, and compute_source_hash fingerprints them so that article_conversion_status
 * can report a generated article as stale. run_video_to_article drafts the article through a
 * writer, runs a bounded repair loop that judges each candidate and refuses on hard errors, and
 * lays the result out in a randomly named staging folder. It then swaps the staged release into
 * the topic's release folder and renames the working files into the article folder.
 * clear_leftovers undoes what a killed run left behind.
 */
#include "articles/article_conversion.h"

#include "articles/folder_exchange.h"
#include "storage/config.h"
#include "storage/scene_timeline_file.h"
#include "storage/topic_folders.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/json_member.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/uuid.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace tellvane::articles {

namespace {

// Names under the topic folder: the article working folder, the prefix of staging folders, and the
// backup of the published article that exists only during a swap.
constexpr std::string_view ARTICLE_DIR = "图文";
constexpr std::string_view BUILD_PREFIX = ".article-build-";
constexpr std::string_view RELEASE_BACKUP = ".article-release-backup";
constexpr std::string_view LANDSCAPE_COVER = "16比9横屏封面.png";
constexpr std::string_view IMAGE_GUARD_FALLBACK = "保留上一版配图结构正确的完整稿件";
constexpr std::string_view LEAD_SUPPRESSED = "Meta 钩子与正文开头重复，发布稿已自动隐藏导语";

fs::path article_dir(const fs::path& topic) {
  return topic / std::string(ARTICLE_DIR);
}
fs::path release_article_dir(const fs::path& topic) {
  return topic / std::string(storage::RELEASE_DIR_NAME) / std::string(ARTICLE_DIR);
}
fs::path notes_path(const fs::path& topic) {
  return article_dir(topic) / "author-notes.md";
}

// "{file name}:{size}:{modification time in ns}": a regenerated image with the same bytes still
// changes it.
std::string file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const auto written = fs::last_write_time(path, ec);
  long long ns = 0;
  if (!ec)
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::file_clock::to_sys(written).time_since_epoch())
             .count();
  // A missing file fails both calls and gives "name:0:0", so the file appearing later still
  // changes the hash.
  return path.filename().string() + ":" + std::to_string(ec ? 0 : size) + ":" + std::to_string(ns);
}

bool has_finding(const Json& report, std::string_view code) {
  if (!report.contains("findings")) return false;
  for (const Json& f : report["findings"])
    if (member_or<std::string>(f, "code", "") == code) return true;
  return false;
}

// Reads report["findings"] without a check; the only caller first confirms the code with
// has_finding.
const Json* finding_of(const Json& report, std::string_view code) {
  for (const Json& f : report["findings"])
    if (member_or<std::string>(f, "code", "") == code) return &f;
  return nullptr;
}

std::string forward_slashes(const fs::path& relative) {
  return relative.generic_string();
}

// Only the keys "deep" and "standard" map back to a profile; anything else leaves the evaluation
// without one.
std::optional<ArticleLengthProfile> profile_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string key = member_or<std::string>(value, "key", "");
  if (key == "deep") return deep_length_profile();
  if (key == "standard") return standard_length_profile();
  return std::nullopt;
}

// Removes the folder and everything in it; a failure is left for the next run to clean up.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Leftovers of runs that died: staging folders, and a backup of the published article. A backup
// whose article is gone is the only copy of the previous article, so it goes back in place.
void clear_leftovers(const fs::path& topic) {
  std::error_code ec;
  // A missing topic folder sets ec and leaves the loop empty.
  for (const auto& entry : fs::directory_iterator(topic, ec))
    if (entry.is_directory(ec) && entry.path().filename().string().starts_with(BUILD_PREFIX))
      remove_quietly(entry.path());
  const fs::path backup = topic / std::string(RELEASE_BACKUP);
  const fs::path published = release_article_dir(topic);
  // A backup with no published article means a run stopped between the two renames of
  // swap_release. A failed restore throws, so the run stops before staging over it.
  if (fs::is_directory(backup, ec) && !fs::exists(published, ec)) {
    fs::create_directories(published.parent_path(), ec);
    fs::rename(backup, published, ec);
    if (ec)
      throw Error(ErrorKind::internal,
                  "无法恢复上一版公众号图文（" + backup.string() + "）：" + ec.message());
    return;
  }
  // Otherwise the backup is stale, because the published article it preceded is in place.
  remove_quietly(backup);
}

// The new layout replaces the published one whole: readers see the old article or the new one.
void swap_release(const fs::path& staged, const fs::path& topic) {
  const fs::path target = release_article_dir(topic);
  const fs::path backup = topic / std::string(RELEASE_BACKUP);
  // These throwing calls, and the first rename below, fail before anything has been swapped.
  fs::create_directories(target.parent_path());
  remove_quietly(backup);
  std::error_code ec;
  // Setting the old article aside first would leave, for a run killed between the two renames,
  // no article where the user looks for it. Where the system can trade the folders in one step,
  // the staging folder takes the old article away with it.
  if (fs::is_directory(target, ec) && exchange_folders(staged, target)) {
    remove_quietly(staged);
    return;
  }
  // Fallback: the old article moves to the backup and the staged folder moves into place. If the
  // second rename fails, the backup goes back before the error is thrown.
  if (fs::exists(target, ec)) fs::rename(target, backup);
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    if (!fs::exists(target, ignored) && fs::exists(backup, ignored)) fs::rename(backup, target);
    throw Error(ErrorKind::internal, "发布公众号图文失败：" + ec.message());
  }
  remove_quietly(backup);
}

struct StagingFolder {
  fs::path path;
  // Deletes the staging folder on every exit from run_video_to_article, thrown errors included; by
  // then its files have normally been moved out.
  ~StagingFolder() { remove_quietly(path); }
};

// The model settings are recorded in both report and manifest, and cards is the number of
// reference cards fed to the brief.
Json chat_generation(std::size_t cards) {
  const auto settings = config::settings();
  return {{"model", settings->DEEPSEEK_MODEL},
          {"thinking_type", settings->DEEPSEEK_THINKING_TYPE},
          {"reasoning_effort", settings->DEEPSEEK_REASONING_EFFORT},
          {"research_enabled", false},
          {"fact_pack_references", cards}};
}

// Half to even, as the image spread is specified.
long long divide_round_half_even(long long num, long long den) {
  // Needs den > 0. Examples: 5/3 gives q = 1, r = 2 and 2r > 3, so 2; 3/2 ties with odd q = 1, so
  // 2; 1/2 ties with even q = 0, so 0.
  const long long q = num / den, r = num % den;
  if (2 * r > den || (2 * r == den && q % 2 != 0)) return q + 1;
  return q;
}

} // namespace

// Each input is looked up on its own, and each gap adds one message. A state that cannot be
// converted still tells the status view everything it found.
SourceState read_source_state(const fs::path& topic_dir) {
  SourceState state;
  state.topic_dir = topic_dir;
  std::error_code ec;
  const fs::path script_path = topic_dir / "content.md";
  std::optional<std::string> parse_error;
  if (fs::exists(script_path, ec)) {
    state.script_text = files::read_text(script_path);
    // A parse failure is kept as a message rather than thrown, so images and cover are still
    // examined.
    try {
      state.script = authoring::parse_topic(script_path, false);
    } catch (const std::exception& e) {
      parse_error = e.what();
    }
  }

  const fs::path images_dir = topic_dir / "images";
  const fs::path timeline = topic_dir / "audio" / "scene_timeline.json";
  const std::vector<std::string> script_prompts =
      state.script ? state.script->scene_image_prompts : std::vector<std::string>{};
  const storage::SceneImagesStatus images = storage::scene_images_status(
      images_dir, timeline, static_cast<int>(script_prompts.size()), script_prompts);
  state.expected_image_count = images.expected_count;
  // Paths are named for every expected scene whether or not the file exists; images.missing lists
  // the absent ones.
  for (int i = 1; i <= images.expected_count; ++i)
    state.scene_images.push_back(images_dir / storage::scene_image_name(i));
  state.scene_prompts =
      storage::scene_prompts_from_timeline(timeline, script_prompts).value_or(script_prompts);

  // The head image is images/s_00.png first, otherwise the 16:9 cover in the release folder.
  if (fs::is_regular_file(images_dir / "s_00.png", ec))
    state.head_image = images_dir / "s_00.png";
  else if (const fs::path cover =
               topic_dir / std::string(storage::RELEASE_DIR_NAME) / std::string(LANDSCAPE_COVER);
           fs::is_regular_file(cover, ec))
    state.head_image = cover;

  // At most one script message, chosen in this order: no file, a failed parse or read, an empty
  // dialogue.
  if (!state.script_text && !parse_error)
    state.missing.push_back("请先生成视频脚本");
  else if (parse_error || !state.script)
    state.missing.push_back("视频脚本解析失败：" + parse_error.value_or("无法读取"));
  else if (state.script->dialogue.empty())
    state.missing.push_back("视频脚本的对话内容为空");
  if (images.expected_count <= 0)
    state.missing.push_back("视频脚本里没有可用的分镜");
  else if (!images.missing.empty())
    state.missing.push_back("分镜尚未完整：缺少 " + text::join_first(images.missing, 4, "、", "…"));
  if (!state.head_image) state.missing.push_back("请先生成 16:9 视频封面");
  return state;
}

// Any change to the script, an image stamp, the notes, the references stamp, the prompt version,
// the model settings or MAX_ARTICLE_IMAGES gives a new hash. The status view then marks the
// article stale.
std::string compute_source_hash(const SourceState& state) {
  std::string fed = state.script_text.value_or("");
  for (const auto& image : state.scene_images)
    fed += file_stamp(image);
  if (state.head_image) fed += file_stamp(*state.head_image);
  std::error_code ec;
  if (const fs::path notes = notes_path(state.topic_dir); fs::exists(notes, ec))
    fed += files::read_text(notes).value_or("");
  if (const fs::path refs = state.topic_dir / "references.json"; fs::exists(refs, ec))
    fed += file_stamp(refs);
  const auto settings = config::settings();
  fed += std::string(PROMPT_VERSION) + "|" + settings->DEEPSEEK_MODEL + "|" +
         settings->DEEPSEEK_THINKING_TYPE + "|" + settings->DEEPSEEK_REASONING_EFFORT + "|" +
         std::to_string(MAX_ARTICLE_IMAGES);
  return codec::sha256_hex(fed);
}

std::vector<ArticleImageAsset> select_article_images(const std::vector<fs::path>& scene_images,
                                                     const std::vector<std::string>& scene_prompts,
                                                     int limit) {
  const long long total = static_cast<long long>(scene_images.size());
  if (total == 0) return {};
  // A limit below 1 counts as 1, and never more images are taken than there are.
  const long long count = std::min<long long>(std::max(1, limit), total);
  std::vector<long long> positions;
  if (count == total) {
    for (long long i = 0; i < total; ++i)
      positions.push_back(i);
  } else if (count == 1) {
    positions.push_back(0);
  } else {
    for (long long i = 0; i < count; ++i) {
      // Spreads picks from first to last. Example with 6 images and 4 picks: i·5/3 gives 0, 5/3 →
      // 2, 10/3 → 3 and 5, so positions 0, 2, 3, 5.
      const long long pos = divide_round_half_even(i * (total - 1), count - 1);
      // Repeated positions are skipped; the next loop fills any shortfall from the lowest unused
      // index.
      if (std::find(positions.begin(), positions.end(), pos) == positions.end())
        positions.push_back(pos);
    }
    for (long long i = 0; i < total && static_cast<long long>(positions.size()) < count; ++i)
      if (std::find(positions.begin(), positions.end(), i) == positions.end())
        positions.push_back(i);
  }
  std::sort(positions.begin(), positions.end());

  static const Regex scene_name(R"(s_(\d{1,6})\.png)", Regex::ignore_case);
  std::vector<ArticleImageAsset> assets;
  for (const long long pos : positions) {
    const fs::path& path = scene_images[static_cast<std::size_t>(pos)];
    ArticleImageAsset asset;
    // article_index counts 1, 2, 3… in scene order after the sort, whatever scene each image came
    // from.
    asset.article_index = static_cast<int>(assets.size()) + 1;
    asset.path = path;
    const auto m = scene_name.full_match(path.filename().string());
    // The scene number comes from an "s_NNN.png" name matched without regard to case; otherwise
    // the 1-based position is used.
    asset.source_index = m ? std::stoi(m->group(1)) : static_cast<int>(pos) + 1;
    // The prompt is looked up by scene number, not by position, and is not set when the number is
    // out of range.
    if (asset.source_index >= 1 &&
        static_cast<std::size_t>(asset.source_index) <= scene_prompts.size())
      asset.prompt = scene_prompts[static_cast<std::size_t>(asset.source_index) - 1];
    assets.push_back(std::move(asset));
  }
  return assets;
}

const ArticleLengthProfile& length_profile_for_dialogue(std::string_view dialogue_text) {
  return plain_length(dialogue_text) >= DEEP_ARTICLE_THRESHOLD ? deep_length_profile()
                                                               : standard_length_profile();
}

// Counts code points that are not white space: "a b\n中" counts 3. The limit in write_author_notes
// counts every code point of the stripped text instead.
int author_notes_length(std::string_view text) {
  int count = 0;
  for (std::size_t pos = 0; pos < text.size();)
    if (!text::is_space(text::next_code_point(text, pos))) ++count;
  return count;
}

std::string read_author_notes(std::string_view topic_name, std::string_view channel_key) {
  const auto text = files::read_text(notes_path(storage::topic_dir(topic_name, channel_key)));
  return text ? text::strip(*text) : std::string();
}

std::string write_author_notes(std::string_view topic_name, std::string_view channel_key,
                               std::string_view text) {
  // An over-long note throws before the write and leaves the file as it was. Empty notes write an
  // empty file; other notes end in one newline.
  std::string notes = text::strip(text);
  if (text::cp_length(notes) > static_cast<std::size_t>(MAX_AUTHOR_NOTES_CHARS))
    throw Error(ErrorKind::invalid,
                "作者笔记不能超过 " + std::to_string(MAX_AUTHOR_NOTES_CHARS) + " 个字符");
  files::write_atomic(notes_path(storage::topic_dir(topic_name, channel_key)),
                      notes.empty() ? std::string() : notes + "\n");
  return notes;
}

Json article_conversion_status(std::string_view topic_name, std::string_view channel_key) {
  const templates::ContentTemplate channel = templates::get_template(channel_key);
  // Article templates have nothing to convert, and the reply keeps the basic keys of the full
  // answer.
  if (channel.is_article())
    return {{"supported", false}, {"ready", false}, {"missing", {"图文模板无需执行视频转图文"}},
            {"generated", false}, {"stale", false}, {"expected_image_count", 0}};

  const fs::path topic = storage::topic_dir(topic_name, channel_key);
  const SourceState state = read_source_state(topic);
  const std::string notes = read_author_notes(topic_name, channel_key);
  const Json manifest = json_file::read_object(article_dir(topic) / "manifest.json");
  Json report = json_file::read_object(article_dir(topic) / "quality-report.json");
  std::error_code ec;
  const fs::path article_source = article_dir(topic) / "content.md";
  // Generated needs both the published HTML and the working source.
  const bool generated =
      fs::exists(release_article_dir(topic) / "article.html", ec) && fs::exists(article_source, ec);
  std::optional<std::string> source_hash;
  if (state.ready()) source_hash = compute_source_hash(state);
  const Json manifest_hash = manifest.contains("source_hash") && manifest["source_hash"].is_string()
                                 ? manifest["source_hash"]
                                 : Json();
  // Stale needs a generated article, ready sources and a stored hash that differs; sources that
  // are not ready never report stale.
  const bool stale = generated && source_hash && manifest_hash != Json(*source_hash);

  const bool report_current =
      member_or<std::string>(report, "prompt_version", "") == PROMPT_VERSION;
  if (generated && !report_current) {
    // An article judged by older rules is judged again for display; the stored report stays.
    try {
      // Uses the manifest's image count, otherwise the expected scenes capped at
      // MAX_ARTICLE_IMAGES.
      const int images =
          manifest.contains("image_count") && manifest["image_count"].is_number_integer()
              ? manifest["image_count"].get<int>()
              : std::min(state.expected_image_count, MAX_ARTICLE_IMAGES);
      report = evaluate_article(
          {.draft = files::read_text(article_source).value_or(""),
           .expected_image_count = images,
           .source_content = state.script_text.value_or(""),
           .author_notes = notes,
           .length_profile = profile_from_json(manifest.value("length_profile", Json::object()))});
    } catch (const std::exception&) {
    }
  }

  // Values from the fresh or stored report win over the manifest, and the fallback comes last.
  const auto pick = [&](const char* key, const Json& fallback) {
    if (report.contains(key)) return report[key];
    if (manifest.contains(key)) return manifest[key];
    return fallback;
  };
  Json missing = Json::array();
  for (const auto& m : state.missing)
    missing.push_back(m);
  return {{"supported", true},
          {"ready", state.ready()},
          {"missing", missing},
          {"generated", generated},
          {"stale", stale},
          {"expected_image_count", state.expected_image_count},
          {"source_hash", source_hash ? Json(*source_hash) : Json()},
          {"generated_source_hash", manifest_hash},
          {"body_len", pick("body_len", 0)},
          {"length_profile", pick("length_profile", Json())},
          {"image_count", member_or<int>(manifest, "image_count", 0)},
          {"quality_score", report.contains("score") ? report["score"] : Json()},
          {"needs_review", report.contains("needs_review") ? report["needs_review"] : Json()},
          {"quality_current", report_current},
          {"author_notes", notes},
          {"author_notes_length", author_notes_length(notes)},
          {"author_notes_required", false},
          {"author_notes_ready", true},
          {"min_author_notes_chars", MIN_AUTHOR_NOTES_CHARS},
          {"article_html", generated ? Json("发布/图文/article.html") : Json()}};
}

ConversionResult run_video_to_article(std::string_view topic_name,
                                      const templates::ContentTemplate& channel,
                                      const ConversionOptions& options) {
  if (channel.is_article()) throw Error(ErrorKind::invalid, "图文模板无需执行一键转图文");
  const fs::path topic = storage::topic_dir(topic_name, channel.key);
  const SourceState state = read_source_state(topic);
  if (!state.ready())
    throw Error(ErrorKind::invalid,
                state.missing.empty() ? "视频素材尚未就绪" : text::join(state.missing, "；"));
  // Runs after the readiness check; a backup restored here is what this run's swap will replace.
  clear_leftovers(topic);

  // Uses the writer and composer passed in options when given, otherwise the model call and
  // compose_article.
  const DraftWriter write =
      options.write_draft ? options.write_draft : authoring::generate_content_md;
  const ArticleComposer lay_out = options.lay_out ? options.lay_out : compose_article;

  const std::string notes = read_author_notes(topic_name, channel.key);
  const std::string& source_content = *state.script_text;
  const authoring::TopicData& script = *state.script;
  const std::vector<ArticleImageAsset> images =
      select_article_images(state.scene_images, state.scene_prompts);
  if (images.empty()) throw Error(ErrorKind::invalid, "没有可用于公众号文章的分镜图");
  const std::string source_hash = compute_source_hash(state);
  const ReferenceCards cards = build_reference_cards(topic / "references.json");
  const std::string dialogue = script.full_dialogue_text();
  const ArticleLengthProfile& tier = length_profile_for_dialogue(dialogue);
  const std::string disclaimer = conversion_disclaimer(source_content, channel);
  const std::string brief = build_conversion_brief({.channel = channel,
                                                    .disclaimer = disclaimer,
                                                    .author_notes = notes,
                                                    .images = images,
                                                    .length_profile = tier,
                                                    .dialogue_text = dialogue,
                                                    .source_content = source_content,
                                                    .reference_text = cards.text});

  // One model turn without tools: the material is already researched and must not grow.
  std::vector<Json> no_references;
  const authoring::ScriptOptions script_options{.template_key = channel.key};
  const authoring::DraftOptions draft_options{.search_references = &no_references,
                                              .system_prompt_override = conversion_system_prompt(),
                                              .allow_research = false};
  const int image_count = static_cast<int>(images.size());
  // hook_test turns on the check for a lead that repeats the opening of the body.
  const auto evaluate = [&](const std::string& draft, bool hook_test) {
    return evaluate_article({.draft = draft,
                             .expected_image_count = image_count,
                             .source_content = source_content,
                             .author_notes = notes,
                             .check_hook_repetition = hook_test,
                             .length_profile = tier});
  };

  console::print("");
  console::print("[article_rewrite] 自动选择角度并编辑公众号文章 ...");
  std::string draft = write(topic_name, brief, script_options, draft_options);
  console::print("");
  console::print("[article_review] 检查标题、结构、事实边界与配图映射 ...");
  Json report = evaluate(draft, true);

  int rewrites = 0;
  Json rejections = Json::array();
  // Each pass counts the current report's findings that need repair and stops at zero.
  for (int attempt = 1; attempt <= MAX_AUTOMATIC_REWRITES; ++attempt) {
    const auto& findings = report["findings"];
    const auto to_fix = std::count_if(findings.begin(), findings.end(),
                                      [](const Json& f) { return needs_repair(f); });
    if (to_fix == 0) break;
    // rewrites keeps the last attempted pass even when its candidate is rejected.
    rewrites = attempt;
    // The draft under repair is numbered attempt − 1, so the first draft is version 0.
    console::print("  第 " + std::to_string(attempt - 1) + " 版存在 " + std::to_string(to_fix) +
                   " 个结构或编辑问题，进行第 " + std::to_string(attempt) + " 次自动返修 ...");
    std::string candidate = write(topic_name, build_repair_brief(brief, draft, report, attempt),
                                  script_options, draft_options);
    Json candidate_report = evaluate(candidate, true);
    // A candidate that adds an image_mapping finding the current draft lacks is recorded and
    // dropped. Draft and report stay as they were, so the next pass repairs the same draft again.
    if (!has_finding(report, "image_mapping") && has_finding(candidate_report, "image_mapping")) {
      rejections.push_back({{"attempt", attempt},
                            {"reason", (*finding_of(candidate_report, "image_mapping"))["message"]},
                            {"fallback", IMAGE_GUARD_FALLBACK}});
      console::print("  第 " + std::to_string(attempt) +
                     " 次返修破坏了配图顺序，已自动回退到上一版；不会单独移动或重编号占位符。");
      continue;
    }
    draft = std::move(candidate);
    report = std::move(candidate_report);
  }

  bool rendered_lead = true;
  // When the hook repeats the opening, the lead is left out of the layout. The draft is then
  // judged again without that check, so the repetition does not count against it.
  if (member_or<bool>(member_or<Json>(report, "naturalness", Json()), "hook_repeated", false)) {
    rendered_lead = false;
    report = evaluate(draft, false);
    report["lead_suppressed_reason"] = LEAD_SUPPRESSED;
  }
  const Json generation = chat_generation(cards.cards.size());
  report["automatic_rewrites"] = rewrites;
  report["image_structure_guard_rejections"] = rejections;
  report["rendered_lead"] = rendered_lead;
  report["prompt_version"] = PROMPT_VERSION;
  report["author_notes_length"] = author_notes_length(notes);
  report["author_notes_required"] = false;
  report["generation"] = generation;
  console::print("  编辑质量检查：" + std::to_string(report["score"].get<int>()) + " 分 · " +
                 (report["passed"].get<bool>() ? "通过" : "建议人工复核"));

  // Any error-severity finding stops the run here, before a staging folder exists, and leaves the
  // published article untouched.
  std::vector<std::string> errors;
  for (const Json& f : report["findings"])
    if (member_or<std::string>(f, "severity", "") == "error")
      errors.push_back(member_or<std::string>(f, "message", ""));
  if (!errors.empty())
    throw Error(ErrorKind::invalid, "公众号图文初稿及 " + std::to_string(rewrites) +
                                        " 次自动返修后仍未通过结构硬校验：" +
                                        text::join(errors, "；"));

  // The random name keeps runs from sharing a folder; clear_leftovers removes any folder a killed
  // run left.
  const StagingFolder staging{topic / (std::string(BUILD_PREFIX) + uuid::v4())};
  fs::create_directories(staging.path);
  // The normalized text is both saved and parsed, so the saved source and the layout agree.
  const std::string final_draft = authoring::normalize_content_md_escapes(draft);
  files::write_atomic(staging.path / "content.md", final_draft);
  const authoring::TopicData article = authoring::parse_topic_text(final_draft, false, disclaimer);

  console::print("");
  console::print("[article] 复用封面与分镜，排版生成公众号图文 ...");
  ArticleInput layout;
  // The publish title falls back to the title, and the lead falls back to the subtitle when there
  // is no hook.
  layout.title =
      text::strip(text::is_blank(article.publish_title) ? article.title : article.publish_title);
  if (rendered_lead)
    layout.lead = text::strip(text::is_blank(article.hook) ? article.subtitle : article.hook);
  layout.body_markdown = article.article_body;
  layout.head_image = state.head_image;
  for (const auto& image : images)
    layout.scene_images.push_back(image.path);
  // The composer writes into staging, and swap_release later moves the whole folder into place.
  layout.release_dir = staging.path / "release";
  layout.footnote = disclaimer;
  lay_out(layout);

  Json image_list = Json::array();
  for (const auto& image : images)
    image_list.push_back(image.to_json());
  // The status view reads source_hash, image_count, body_len and length_profile back from this.
  // source_content is relative to the article folder, and head_image is relative to the topic with
  // forward slashes.
  const Json manifest = {
      {"version", 1},
      {"prompt_version", PROMPT_VERSION},
      {"source_hash", source_hash},
      {"source_content", "../content.md"},
      {"body_len", report["body_len"]},
      {"length_profile", tier.to_json()},
      {"image_count", image_count},
      {"fact_pack_hash", codec::sha256_hex(cards.text)},
      {"generation", generation},
      {"rendered_lead", rendered_lead},
      {"head_image", forward_slashes(state.head_image->lexically_relative(topic))},
      {"images", image_list}};
  Json reference_list = Json::array();
  for (const auto& card : cards.cards)
    reference_list.push_back(card);
  // All four files are written to staging first and moved only after the release swap.
  json_file::write(staging.path / "quality-report.json", report);
  json_file::write(staging.path / "manifest.json", manifest);
  json_file::write(staging.path / "references.json", {{"version", 2},
                                                      {"research_performed", false},
                                                      {"references", reference_list},
                                                      {"live_references", Json::array()}});

  // The release swaps first; each of the four working files then replaces its old copy in one
  // rename.
  swap_release(staging.path / "release", topic);

  const fs::path out_dir = article_dir(topic);
  fs::create_directories(out_dir);
  for (const char* name : {"content.md", "quality-report.json", "manifest.json", "references.json"})
    fs::rename(staging.path / name, out_dir / name); // same folder tree: an atomic replace

  const ConversionResult result{.article_source = out_dir / "content.md",
                                .html = release_article_dir(topic) / "article.html",
                                .markdown = release_article_dir(topic) / "article.md",
                                .quality_report = out_dir / "quality-report.json"};
  const std::string rule(60, '=');
  console::print(rule);
  console::print("  一键转图文完成!");
  console::print("  可编辑源稿: " + result.article_source.string());
  console::print("  公众号 HTML: " + result.html.string());
  console::print("  编辑质量评分: " + std::to_string(report["score"].get<int>()) + " 分");
  console::print(rule);
  return result;
}

} // namespace tellvane::articles
