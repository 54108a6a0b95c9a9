/*
 * Produces one picture file plus its prompt file for a prompt, choosing the service from settings
 * and, on a content-safety refusal, retrying once with a cleaned prompt. generate_image keeps a
 * readable existing file, removes an unreadable one, dispatches to one of the generate_with_*
 * helpers and catches ImageServiceError. The helpers log, call the service, and write the sidecar
 * only after the image is saved. sanitize_image_prompt applies kSanitizeTable in order and then
 * tidies separators and whitespace. The retry calls generate_image again with SafetyRetry::none,
 * so a prompt is cleaned at most once.
 */
#include "visuals/images/image_generation.h"

#include "production/retry_budget.h"
#include "support/console.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_check.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_routing.h"
#include "visuals/images/image_shengsuanyun.h"
#include "visuals/images/image_volcengine.h"

#include <array>
#include <fmt/format.h>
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

// The enumeration comma, the full-width comma and the ASCII comma all count as one kind of
// separator when runs are collapsed.
bool is_list_separator(char32_t c) {
  return c == U'、' || c == U'，' || c == U',';
}

// "..." is appended whether or not anything was cut.
std::string prompt_preview(std::string_view prompt, std::size_t n) {
  return text::cp_cut(prompt, n) + "...";
}

std::string file_name_of(const fs::path& path) {
  return path.filename().string();
}

// A filesystem error counts as the file not existing instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A failed prompt file only prints a warning, so the image already written stays in place and the
// generation still counts as done.
void write_sidecar(const fs::path& output_path, const std::string& prompt) {
  try {
    files::write_atomic(prompt_sidecar_path(output_path),
                        prompt_sidecar_text(file_name_of(output_path), prompt));
  } catch (const std::exception& e) {
    console::print(fmt::format("  警告：写入提示词文件 {} 失败: {}",
                               file_name_of(prompt_sidecar_path(output_path)), e.what()));
  }
}

void generate_with_ark(const config::Settings& settings, const std::string& prompt,
                       const fs::path& output_path, std::string_view size,
                       std::string_view purpose) {
  std::error_code ec;
  // Directory creation errors are caught in ec rather than thrown.
  if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path(), ec);
  // A blank key raises a plain Error of kind invalid rather than an ImageServiceError, so
  // generate_image's safety retry never handles it.
  if (text::is_blank(settings.ARK_API_KEY))
    throw Error(ErrorKind::invalid, "请先在 .env 中配置 ARK_API_KEY");
  const bool web_search = ark_web_search_enabled(settings, purpose);
  console::print("  正在生成图片: " + file_name_of(output_path));
  console::print("    提示词: " + prompt_preview(prompt, 60));
  if (web_search) console::print("    联网搜索: 已开启（seedream-5.0-lite）");

  const ArkImageResult result = ark_generate_image(
      ArkImageRequest{text::strip(settings.ARK_API_KEY), text::strip(settings.ARK_IMAGE_MODEL),
                      prompt, std::string(size), web_search});
  // The count is printed only when web search was on and the result carries a count.
  if (web_search && result.web_search_count)
    console::print(fmt::format("    联网搜索次数: {}", *result.web_search_count));

  // The image is written before its prompt file, so if this write throws, no new sidecar appears.
  files::write_atomic(output_path, result.png);
  write_sidecar(output_path, prompt);
  console::print(fmt::format("  图片已保存: {} ({:.0f} KB)", output_path.string(),
                             static_cast<double>(result.png.size()) / 1024.0));
}

void generate_with_apiyi(const config::Settings& settings, const std::string& prompt,
                         const fs::path& output_path, std::string_view size,
                         std::string_view purpose) {
  const std::string model = text::strip(settings.APIYI_IMAGE_MODEL);
  console::print("  正在生成图片: " + file_name_of(output_path));
  console::print(fmt::format("    提供商: API易 GPT-Image-2（{}）", apiyi_tier(model).label));
  console::print("    提示词: " + prompt_preview(prompt, 60));
  // The request size comes from apiyi_request_size for this model and purpose, not from the raw
  // target size.
  generate_image_apiyi(prompt, output_path, apiyi_request_size(model, purpose, size), model);
  write_sidecar(output_path, prompt);
}

void generate_with_ssy(const config::Settings& settings, const std::string& prompt,
                       const fs::path& output_path, std::string_view size,
                       std::string_view purpose) {
  // Only the purpose "cover" uses the cover quality setting; every other purpose uses the scene
  // setting, and ssy_quality reduces either one to medium or low.
  const std::string quality = ssy_quality(purpose == "cover" ? settings.SSY_IMAGE_QUALITY_COVER
                                                             : settings.SSY_IMAGE_QUALITY_SCENE);
  console::print("  正在生成图片: " + file_name_of(output_path));
  console::print(fmt::format("    提供商: 胜算云 GPT-Image-2（质量 {}）", quality));
  console::print("    提示词: " + prompt_preview(prompt, 60));
  try {
    generate_image_ssy(prompt, output_path, quality, size, purpose);
  } catch (const Error& e) {
    // An abnormal bill stops the run here; nothing of this picture may look finished to the
    // next run.
    if (e.kind() == ErrorKind::budget) remove_image_with_sidecar(output_path);
    throw;
  }
  write_sidecar(output_path, prompt);
}

struct ProviderNames {
  std::string_view shown;       // in the refusal line
  std::string_view retry_label; // in the retry budget's line
};

// Any provider name other than the two listed gets the Ark labels, matching the fallback dispatch
// in generate_image.
ProviderNames provider_names(std::string_view provider) {
  if (provider == "apiyi") return {"API易", "API易内容安全净化"};
  if (provider == "shengsuanyun") return {"胜算云", "胜算云内容安全净化"};
  return {"Ark", "Ark内容安全净化"};
}

// For non-Ark services only the service's body text is examined, not the message built around it.
bool is_safety_refusal(std::string_view provider, const ImageServiceError& e) {
  if (provider == "ark") return is_ark_sensitive_refusal(e);
  return is_content_refusal_text(e.body());
}

} // namespace

// Example: "A，、B" becomes "A、B" and "A   B" becomes "A B", while a lone "，" or a single tab is
// kept as it is. Replacement works on the UTF-8 string, and the collapsing works on code points so
// that multi-byte separators compare whole.
std::string sanitize_image_prompt(std::string_view prompt) {
  std::string s(prompt);
  // An entry whose word contains a shorter entry's word must come first, or the shorter rule would
  // rewrite part of it. Each pass works on the previous pass's output, so a replacement can itself
  // be rewritten by a later entry.
  for (const auto& [word, replacement] : kSanitizeTable)
    s = text::replace_all(s, word, replacement);
  const std::u32string in = text::to_u32(s);
  std::u32string out;
  out.reserve(in.size());
  // i always advances: a run sets j past its end, and the default branch sets j = i + 1.
  for (std::size_t i = 0; i < in.size();) {
    std::size_t j = i;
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

// scene_01.png gives scene_01.md, and a path without an extension gets .md appended.
fs::path prompt_sidecar_path(const fs::path& image_path) {
  fs::path sidecar = image_path;
  sidecar.replace_extension(".md");
  return sidecar;
}

// Both removals report into ec, so a failure on the image does not stop the attempt on the prompt
// file.
void remove_image_with_sidecar(const fs::path& image_path) noexcept {
  std::error_code ec;
  fs::remove(image_path, ec);
  fs::remove(prompt_sidecar_path(image_path), ec);
}

fs::path generate_image(const std::string& prompt, const fs::path& output_path,
                        std::string_view size, SafetyRetry safety_retry, std::string_view purpose) {
  // A readable file is kept as finished work. An unreadable one, such as a truncated earlier
  // write, is deleted so the service writes a fresh file.
  if (file_exists(output_path)) {
    if (is_readable_image(output_path)) {
      console::print("  图片已存在，跳过: " + output_path.string());
      return output_path;
    }
    console::print("  ⚠️  图片文件损坏，重新生成: " + output_path.string());
    std::error_code ec;
    fs::remove(output_path, ec);
  }
  const auto settings = config::settings();
  // Settings are read on each call, so the safety retry, being a new call, reads them again.
  const std::string provider = config::active_image_provider(*settings);
  try {
    if (provider == "shengsuanyun")
      generate_with_ssy(*settings, prompt, output_path, size, purpose);
    else if (provider == "apiyi")
      generate_with_apiyi(*settings, prompt, output_path, size, purpose);
    else
      generate_with_ark(*settings, prompt, output_path, size, purpose);
  } catch (const ImageServiceError& e) {
    // Only ImageServiceError is caught here; transport errors, budget errors and other Error kinds
    // pass through unchanged.
    if (safety_retry == SafetyRetry::none || !is_safety_refusal(provider, e)) throw;
    const std::string cleaned = sanitize_image_prompt(prompt);
    // If cleaning leaves nothing or changes nothing, a retry would send the same refused prompt,
    // so the original error is rethrown.
    if (cleaned.empty() || cleaned == prompt) throw;
    const ProviderNames names = provider_names(provider);
    console::print(fmt::format(
        "  ⚠️  命中 {} 内容安全拦截，已自动剥离敏感词并重试一次",
        names.shown));
    console::print("    净化后提示词: " + prompt_preview(cleaned, 60));
    // Retry budget is drawn before the second request is sent.
    production::try_consume_retry(names.retry_label);
    // The second call writes the prompt file, so it holds the prompt that was really drawn.
    return generate_image(cleaned, output_path, size, SafetyRetry::none, purpose);
  }
  return output_path;
}

fs::path generate_cover_background(const std::string& prompt, const fs::path& output_path,
                                   std::string_view orientation) {
  // Any orientation other than "portrait" uses the landscape size.
  const std::string_view size = orientation == "portrait" ? config::IMAGE_SIZE_COVER_PORTRAIT
                                                          : config::IMAGE_SIZE_COVER_LANDSCAPE;
  return generate_image(prompt, output_path, size, SafetyRetry::once, "cover");
}

} // namespace tellvane::visuals
