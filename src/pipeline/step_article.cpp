/*
 * Runs an article channel's production and wraps the conversion of a finished video topic into an
 * article. run_article writes the script when it is due, then parses content.md. It generates the
 * body illustrations and the 16:9 head image, then lays them out as HTML and Markdown in the
 * release folder. Every step works on the folders from ensure_topic_dirs and the one parsed
 * TopicData, and cancellation is checked before each one. When images and covers are both
 * requested and full image concurrency is on, the head image goes to a background child that is
 * joined before layout. The result map lists only the paths that exist, apart from content and
 * release.
 */
#include "pipeline/step_article.h"

#include "articles/article_conversion.h"
#include "articles/article_layout.h"
#include "authoring/parse_topic.h"
#include "pipeline/step_content.h"
#include "pipeline/step_covers.h"
#include "pipeline/step_images.h"
#include "pipeline/step_work.h"
#include "production/production_errors.h"
#include "production/stage_lines.h"
#include "production/steps.h"
#include "storage/config.h"
#include "storage/release_assets.h"
#include "storage/topic_folders.h"
#include "support/console.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/images/cover_generation.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::pipeline {

namespace {

namespace fs = std::filesystem;
using production::has_step;

// Frame line printed above and below the run's header and its final summary.
const std::string kArticleRule(60, '=');
// The head image is built from this name in draw_head_image, lay_out and run_article, and the same
// name is its key in the release folder's user-asset registry.
constexpr std::string_view HEAD_IMAGE_FILE = "头图.png";

// Uses the error_code overload, so a path that cannot be inspected counts as "not a file" and no
// exception is thrown.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The disclaimer must be told apart from the configured default, which belongs to the default
// channel: an article without its own falls back to its channel's.
authoring::TopicData parse_article_script(const fs::path& content_path) {
  production::section_line("[parse] 解析 content.md ...");
  const auto content = files::read_text(content_path);
  // A missing content.md is reported as not_found, and the message tells the user to generate or
  // edit the script first.
  if (!content)
    throw Error(ErrorKind::not_found,
                fmt::format("找不到 {}，请先生成或编辑 content.md", content_path.string()));
  authoring::TopicData topic = authoring::parse_topic_text(*content, false, "");
  console::print(fmt::format("  标题: {}", topic.title));
  console::print(
      fmt::format("  正文字数: {} 字", text::cp_length(text::strip(topic.article_body))));
  console::print(fmt::format("  配图数量: {} 张", topic.scene_image_prompts.size()));
  // This check comes after the summary lines, so a script without a body still shows its title and
  // a body length of 0 before the run stops with an invalid-input error.
  if (text::is_blank(topic.article_body))
    throw Error(ErrorKind::invalid, "正文为空：图文模式的 content.md 必须包含「## 正文」一节");
  return topic;
}

void illustrate(const storage::TopicDirs& dirs, const authoring::TopicData& topic,
                const production::CancelFlag& cancel) {
  // Unlike the video images step, failed illustrations never stop an article run. They are only
  // listed, and the layout goes on with the pictures that exist.
  production::stage_start("images", "生成正文配图 ...");
  const visuals::SceneGenerationReport report =
      generate_aligned_scene_images(dirs.images, topic.scene_image_prompts, cancel, "");
  // Checked before the failure notice, so a cancelled run ends here and does not report its
  // unfinished images as failures.
  production::check_cancel(cancel);
  if (report.has_failures()) {
    std::vector<std::string> failed;
    for (const auto& f : report.failures)
      failed.push_back(f.filename);
    console::print("");
    console::print(fmt::format("  ⚠️  [images] 共 {} "
                               "张配图生成失败（{}），图文仍会按现有配图排版，"
                               "可在「成片」页对缺失项单独重做。",
                               failed.size(), text::join_first(failed, 5, "、", "")));
  }
  // The ready count comes from the images found on disk, not from the report, so pictures left by
  // earlier runs are counted too.
  console::print(
      fmt::format("  共 {} 张配图就绪", storage::scene_images_on_disk(dirs.images).size()));
  production::stage_end("images");
}

void draw_head_image(const storage::TopicDirs& dirs, const authoring::TopicData& topic,
                     const production::CancelFlag& cancel) {
  production::stage_start("covers", "生成头图（16:9）...");
  const fs::path head = dirs.release / HEAD_IMAGE_FILE;
  // Reuse needs both a registry entry and the file. A head image that is present but not
  // registered as uploaded is drawn again.
  if (storage::read_user_assets(dirs.release).count(std::string(HEAD_IMAGE_FILE)) &&
      is_file(head)) {
    console::print("  复用用户上传的头图: " + head.string());
  } else {
    const std::string prompt = landscape_cover_prompt(topic);
    // A single job at concurrency 1 goes through the image slots shared with the video covers.
    // Busy slots end the run inside run_cover_jobs with status 2.
    run_cover_jobs({[&] {
                     visuals::generate_cover(prompt, topic.cover_title(), topic.subtitle, head,
                                             "landscape",
                                             std::string(config::IMAGE_SIZE_INTRO_LANDSCAPE));
                   }},
                   1, cancel, "");
    // Dropping the name from the registry after generation keeps a later run from taking this
    // generated picture for a user upload.
    storage::clear_user_asset(dirs.release, HEAD_IMAGE_FILE);
  }
  // Checked before the file test, so a cancellation is not reported as a failed head image.
  production::check_cancel(cancel);
  if (!is_file(head)) {
    console::print("  [covers] 进度 1/1 ✗ 头图.png 失败");
    console::print_err("");
    console::print_err("[covers] ⛔ 头图生成失败，任务终止。");
    console::print_err("  请按上方「封面文生图失败」里的原因调整封面提示词或稍后重试，然后单独重跑 "
                       "covers 步骤补齐。");
    // Status 2 is the orderly stop. The covers step can then be rerun on its own.
    throw production::PipelineExit(2);
  }
  console::print("  [covers] 进度 1/1 ✓ 头图.png 已就绪");
  production::stage_end("covers");
}

// Scene image n is the picture of placeholder n. The images on disk in name order would shift
// every picture after a failed one up into its neighbour's place; a missing number stays a
// hole that the layout leaves out.
std::vector<fs::path> illustrations_by_number(const fs::path& images_dir,
                                              std::size_t prompt_count) {
  // Starting from the prompt count keeps trailing missing images as holes too. Example: 5 prompts
  // with s_01, s_02, s_04 and s_07 on disk give paths for numbers 1 through 7, and those for 3, 5
  // and 6 name files that do not exist.
  std::size_t last = prompt_count;
  for (const fs::path& image : storage::scene_images_on_disk(images_dir)) {
    const std::string stem = image.stem().string(); // "s_07"
    // The number after the two-character prefix of the stem: "s_07" gives 7.
    last = std::max(last, static_cast<std::size_t>(std::stoi(stem.substr(2))));
  }
  std::vector<fs::path> out;
  for (std::size_t n = 1; n <= last; ++n)
    out.push_back(images_dir / storage::scene_image_name(static_cast<int>(n)));
  return out;
}

fs::path lay_out(const storage::TopicDirs& dirs, const authoring::TopicData& topic,
                 const templates::ContentTemplate& channel) {
  production::stage_start("article", "排版生成图文（HTML + Markdown）...");
  const fs::path head = dirs.release / HEAD_IMAGE_FILE;
  // The lead falls back to the subtitle when the hook is blank. The footnote is the script's
  // disclaimer, or the channel default when that is blank. The head image is passed only when it
  // exists. Only the HTML path is returned, so run_article looks for article.md itself.
  const articles::ArticleFiles laid_out = articles::compose_article({
      .title = topic.title,
      .lead = text::is_blank(topic.hook) ? topic.subtitle : topic.hook,
      .body_markdown = topic.article_body,
      .head_image = is_file(head) ? std::optional<fs::path>(head) : std::nullopt,
      .scene_images = illustrations_by_number(dirs.images, topic.scene_image_prompts.size()),
      .release_dir = dirs.release,
      .footnote = text::strip(text::is_blank(topic.disclaimer) ? channel.default_disclaimer
                                                               : topic.disclaimer),
  });
  production::stage_end("article");
  return laid_out.html;
}

} // namespace

Json run_article(const ArticleRunRequest& request) {
  production::check_cancel(request.cancel);
  const templates::ContentTemplate& channel = request.channel;
  // A local copy, because "covers" may be removed from it once that step is handed to a background
  // child.
  std::vector<std::string> steps = request.steps;
  const storage::TopicDirs dirs = storage::ensure_topic_dirs(request.topic_name, channel.key);

  console::print(kArticleRule);
  console::print(fmt::format("  {} · 图文生产流水线", channel.brand_name));
  console::print(fmt::format("  主题: {}", request.topic_name));
  console::print(fmt::format("  类型: {}（图文）", channel.name));
  console::print(fmt::format("  步骤: {}", text::join(steps, ", ")));
  console::print(kArticleRule);

  // The seam's doubles stand in for the whole article run, so inside it the work is real.
  ProductionStepWork work;
  // May write content.md just before it is parsed, so a run started from material alone finds its
  // script.
  if (script_due(steps, dirs.root)) run_content_step(request.topic_name, channel, work);
  const fs::path content_path = dirs.root / "content.md";
  const authoring::TopicData topic = parse_article_script(content_path);
  production::check_cancel(request.cancel);

  production::BackgroundWork* head_beside = nullptr;
  // The background child runs the covers step for the same topic. Erasing "covers" from the local
  // list keeps this process from drawing the head image a second time.
  if (has_step(steps, "images") && has_step(steps, "covers") && work.full_image_concurrency()) {
    production::section_line("[parallel] GPT-Image-2 完全并发：正文配图与头图同时生成 ...");
    head_beside = &request.start_background({{"covers", {"covers"}}});
    std::erase(steps, "covers");
  }

  if (has_step(steps, "images")) {
    production::check_cancel(request.cancel);
    illustrate(dirs, topic, request.cancel);
  }
  // The join comes before the local covers check and before layout, so the article picks up the
  // head image the child produced.
  if (head_beside) head_beside->wait();
  if (has_step(steps, "covers")) {
    production::check_cancel(request.cancel);
    draw_head_image(dirs, topic, request.cancel);
  }
  // Default when layout is skipped, so an article.html from an earlier run is still reported if it
  // exists.
  fs::path article_html = dirs.release / "article.html";
  if (has_step(steps, "article")) {
    production::check_cancel(request.cancel);
    article_html = lay_out(dirs, topic, channel);
  }

  const fs::path head = dirs.release / HEAD_IMAGE_FILE;
  // A parallel child leaves the summary to the run that started it.
  if (!request.parallel_child) {
    production::section_line(kArticleRule);
    console::print("  全部完成!");
    console::print("  头图（发布）:   " + head.string());
    console::print("  图文 HTML:      " + article_html.string());
    console::print("  投稿目录:       " + dirs.release.string());
    console::print(kArticleRule);
  }

  Json result = Json::object();
  result["content"] = content_path.string();
  if (is_file(head)) result["head_image"] = head.string();
  if (is_file(article_html)) result["article_html"] = article_html.string();
  if (is_file(dirs.release / "article.md"))
    result["article_markdown"] = (dirs.release / "article.md").string();
  result["release"] = dirs.release.string();
  return result;
}

Json run_video_to_article(const std::string& topic, const templates::ContentTemplate& channel) {
  const articles::ConversionResult result = articles::run_video_to_article(topic, channel);
  // Each conversion output path is returned as a string under its own key.
  return {{"article_source", result.article_source.string()},
          {"html", result.html.string()},
          {"markdown", result.markdown.string()},
          {"quality_report", result.quality_report.string()}};
}

} // namespace tellvane::pipeline
