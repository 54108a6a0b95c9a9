/*
 * Defines the settings table the page renders and edits, and reads and writes the `.env` file
 * behind it. build_metadata fills SECRET_METADATA once during static initialisation, and
 * SECRET_KEYS is derived from it, so table order sets the display order, the secret check and the
 * order in which new keys are appended. Reading goes through parse_env_values (trim, strip quotes,
 * last line wins), and secret_status adds derived values for the two provider modes on top of it.
 * write_env_updates keeps only single-line values of table keys, rewrites matching lines in place,
 * appends the rest and replaces the file atomically with owner-only permissions.
 */
#include "storage/env_store.h"

#include "storage/dotenv.h"
#include "storage/setting_rules.h"
#include "support/files.h"
#include "support/text.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tellvane::env_store {

namespace {

// Provider pages the help texts point to.
constexpr std::string_view TAVILY_HOME = "https://tavily.com/";
constexpr std::string_view DOUBAO_SEARCH_DOCS = "https://www.volcengine.com/docs/85508/1650263";
constexpr std::string_view APIYI_USAGE_LOG = "https://api.apiyi.com/log";
constexpr std::string_view APIYI_GUIDE = "https://docs.apiyi.com/";
constexpr std::string_view SSY_EXPENSES = "https://console.shengsuanyun.com/user/expenses";
constexpr std::string_view SSY_KEYS = "https://console.shengsuanyun.com/user/keys";
constexpr std::string_view SSY_RECHARGE = "https://console.shengsuanyun.com/user/recharge";
constexpr std::string_view VOLC_VOICE_LIST = "https://www.volcengine.com/docs/6561/1257544";

// Joins the pieces into one string. Help texts use it to place a page constant between fixed
// phrases, because two string_views cannot be joined with + directly.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts)
    out += part;
  return out;
}

// Positional builder so each table entry below is a single call. Arguments follow SecretRow's
// field order, so swapping two of the bools (required, secret, allow_custom) still compiles and
// silently changes the row.
SecretRow row(std::string key, std::string group, std::string label, bool required, bool secret,
              std::string default_value, std::vector<SecretOption> options, bool allow_custom,
              std::string widget, std::string description) {
  return SecretRow{std::move(key),
                   std::move(group),
                   std::move(label),
                   required,
                   secret,
                   std::move(default_value),
                   std::move(options),
                   allow_custom,
                   std::move(widget),
                   std::move(description)};
}

// A choice shown by its own value.
SecretOption plain(std::string value) {
  // Uses the value as its own label. secret_metadata also falls back to the value when a label is
  // empty, so this only makes the label explicit.
  SecretOption option{value, value};
  return option;
}

// Shared by the cover and scene quality rows. It must be built before build_metadata runs; that
// holds because it is defined earlier in this file than SECRET_METADATA.
const std::vector<SecretOption> SSY_QUALITY = {{"low", "低（约 0.05 元/张）"},
                                               {"medium", "中（约 0.35 元/张）"}};

// Builds the table in display order. Each row gives, in turn: key, group (a SECRET_GROUPS key),
// label, required, secret, default, choices, whether typed values are allowed besides the choices,
// widget and help text.
std::vector<SecretRow> build_metadata() {
  std::vector<SecretRow> rows;
  // Rows built with secret=true reach the browser only as a mask from secret_status, never as
  // their value.
  rows.push_back(row("DEEPSEEK_API_KEY", "deepseek", "DeepSeek API 密钥", true, true, "", {}, false,
                     "", "用于生成文案 content.md，必填"));
  rows.push_back(row("DEEPSEEK_MODEL", "deepseek", "DeepSeek 模型", false, false,
                     "deepseek-v4-flash",
                     {{"deepseek-v4-flash", "deepseek-v4-flash（默认 · 出稿快）"},
                      {"deepseek-v4-pro", "deepseek-v4-pro（更稳更准）"}},
                     true, "", "下拉直接选；想用其他模型 ID（如 deepseek-r1）也可以直接输入覆盖"));
  // When the file has no SEARCH_PROVIDER line, secret_status reports "tavily" if TAVILY_API_KEY is
  // non-blank. Otherwise it reports the row as unset, which matches this default.
  rows.push_back(row(
      "SEARCH_PROVIDER", "search_provider", "联网搜索模式", false, false, "doubao",
      {{"doubao", "豆包搜索 Custom（新用户默认）"}, {"tavily", "Tavily（已有用户保持）"}}, false,
      "",
      "新用户默认豆包；升级前已填写 Tavily 密钥且未手动选择过模式的老用户，仍会继续使用 Tavily。"));
  rows.push_back(row("TAVILY_API_KEY", "tavily_search", "Tavily API 密钥", false, true, "", {},
                     false, "", cat({"申请 API Key：", TAVILY_HOME, "（需用邮箱注册）"})));
  rows.push_back(row("DOUBAO_SEARCH_API_KEY", "doubao_search", "豆包搜索 API Key", false, true, "",
                     {}, false, "",
                     cat({"接入文档：", DOUBAO_SEARCH_DOCS,
                          "\n打开文档后，请点击「按量计费（后付费）」创建 API Key。"})));
  rows.push_back(row("TAVILY_TOPIC", "search_provider", "联网搜索类别", false, false, "general",
                     {{"general", "综合（默认 · 覆盖面广，各类来源）"},
                      {"news", "新闻（时政、体育、重大时事热点）"},
                      {"finance", "财经（股市、经济、金融动态）"}},
                     false, "",
                     "配置当前搜索引擎的密钥后生效；两家引擎都会按选题类型调整检索侧重"));
  // The caps are stored as strings like every other value. With allow_custom false, only these
  // five counts are offered.
  rows.push_back(
      row("TAVILY_MAX_REFERENCES", "search_provider", "联网搜索 参考数量上限", false, false, "20",
          {{"10", "最多 10 条（最快 · 信息最少）"},
           {"20", "最多 20 条（默认 · 平衡）"},
           {"40", "最多 40 条（资料更全）"},
           {"60", "最多 60 条（深入调研）"},
           {"80", "最多 80 条（重度调研 · 较慢）"}},
          false, "",
          "写稿联网搜索的硬上限；达到条数上限，或累计原文约 70 万字符后，本次生成会停止继续搜索，"
          "避免把无效长上下文灌给 DeepSeek"));
  // These three values are the ones displayed_image_provider recognises when it derives the shown
  // mode for a file that names none.
  rows.push_back(row(
      "IMAGE_PROVIDER", "image_provider", "生图模式", false, false, "ark",
      {{"ark", "火山方舟 文生图（默认 · 豆包 Seedream）"},
       {"apiyi", "GPT-Image-2 生图（API易）"},
       {"shengsuanyun", "GPT-Image-2 生图（胜算云）"}},
      false, "",
      "封面图与场景图用哪家生图，当前选中的就是正在生效的模式；选好后到下面对应分组填密钥即可。"));
  // The choice "all" sits beside numeric counts, so whatever reads this setting must accept a
  // non-number.
  rows.push_back(row(
      "GPT_IMAGE_CONCURRENCY", "image_provider", "GPT-Image-2 生图并发", false, false, "5",
      {{"all", "完全并发（场景图和封面图同时全部生成）"},
       {"1", "每次生成 1 张图"},
       {"3", "每次生成 3 张图"},
       {"5", "每次生成 5 张图（默认）"}},
      false, "",
      "仅在生图模式选择 GPT-Image-2（API易或胜算云）时生效。完全并发会同时生成全部场景图和封面图，"
      "且不同项目之间不设全局生图数量上限；请确认服务商账户额度足够。"));
  // A required row that is also secret: secret_status shows it as configured or not, plus the last
  // four characters, and nothing more.
  rows.push_back(row("ARK_API_KEY", "ark_image", "火山方舟 API 密钥", true, true, "", {}, false, "",
                     "用于豆包 Seedream 文生图，必填"));
  rows.push_back(row(
      "ARK_IMAGE_MODEL", "ark_image", "文生图模型 ID", false, false, "doubao-seedream-5-0-260128",
      {{"doubao-seedream-5-0-260128", "seedream-5.0-lite（推荐 · 支持联网搜索）"},
       {"doubao-seedream-5-0-lite-260128", "seedream-5.0-lite（别名 ID）"},
       {"doubao-seedream-4-5-251128", "seedream-4.5（免费额度多）"}},
      true, "", "5.0-lite 出图最稳且支持下方联网搜索；4.5 免费额度更宽裕；也可手动填入其他版本号"));
  // Hidden rows are still in SECRET_KEYS. secret_status reports them and write_env_updates accepts
  // them, even though the page shows no field for them.
  rows.push_back(row("ARK_IMAGE_WEB_SEARCH_COVER", "ark_image", "封面图联网", false, false, "false",
                     {}, false, "hidden", ""));
  rows.push_back(row("ARK_IMAGE_WEB_SEARCH_SCENE", "ark_image", "场景图联网", false, false, "false",
                     {}, false, "hidden", ""));
  // Not marked required even though its help text calls it mandatory for one image mode. The
  // required flag is per row and does not depend on other settings.
  rows.push_back(row("APIYI_API_KEY", "apiyi_image", "API易 API 密钥", false, true, "", {}, false,
                     "", cat({"生图模式选「API易」后必填。\n配置文档：", APIYI_GUIDE})));
  rows.push_back(row("APIYI_IMAGE_MODEL", "apiyi_image", "GPT-Image-2 模型档位", false, false,
                     "gpt-image-2-all",
                     {{"gpt-image-2-all", "gpt-image-2-all（全能档 · 默认 · 性价比高）"},
                      {"gpt-image-2-vip", "gpt-image-2-vip（VIP 档 · 2K 推荐尺寸）"},
                      {"gpt-image-2", "gpt-image-2（标准档 · OpenAI 原生格式）"}},
                     false, "", "三档模型按需自选；仅在生图模式选「API易」时生效"));
  rows.push_back(row(
      "SSY_API_KEY", "ssy_image", "胜算云 API 密钥", false, true, "", {}, false, "",
      cat({"生图模式选「胜算云」后必填。\n申请密钥：", SSY_KEYS, "\n账号充值：", SSY_RECHARGE})));
  // Both quality rows share SSY_QUALITY, so changing that list changes the choices of both.
  rows.push_back(row("SSY_IMAGE_QUALITY_COVER", "ssy_image", "封面图质量", false, false, "low",
                     SSY_QUALITY, false, "",
                     "仅在生图模式选「胜算云」时生效，控制封面图（含开篇图、头图）的出图质量"));
  rows.push_back(row("SSY_IMAGE_QUALITY_SCENE", "ssy_image", "场景图质量", false, false, "low",
                     SSY_QUALITY, false, "",
                     "仅在生图模式选「胜算云」时生效，控制正文场景图的出图质量"));
  rows.push_back(row("VOLC_TTS_APP_KEY", "volc_tts", "豆包 TTS APP Key", true, true, "", {}, false,
                     "", "播客双人语音合成；必填"));
  rows.push_back(row("VOLC_TTS_ACCESS_KEY", "volc_tts", "豆包 TTS Access Key", true, true, "", {},
                     false, "", "与 APP Key 一起使用；必填"));
  // The "tts-voice" widget with allow_custom true: the default is a voice ID and any other ID may
  // be typed in.
  rows.push_back(row("VOLC_TTS_SPEAKER_1", "volc_tts", "TTS 音色 1", false, false,
                     "zh_male_dayixiansheng_v2_saturn_bigtts", {}, true, "tts-voice",
                     cat({"豆包播客 TTS "
                          "第一个发言人音色。下拉里挑一项后点右侧「试听」即可现场听一句「岚舟说说，"
                          "祝您身体健康！」；"
                          "候选音色摘自火山引擎官方「豆包语音合成模型 2.0」清单，见 ",
                          VOLC_VOICE_LIST})));
  rows.push_back(row(
      "VOLC_TTS_SPEAKER_2", "volc_tts", "TTS 音色 2", false, false,
      "zh_female_mizaitongxue_v2_saturn_bigtts", {}, true, "tts-voice",
      cat({"豆包播客 TTS 第二个发言人音色。建议与音色 1 选成一男一女；点右侧「试听」可现场听效果；"
           "候选音色摘自火山引擎官方「豆包语音合成模型 2.0」清单，见 ",
           VOLC_VOICE_LIST})));
  // Booleans are stored as the strings "true" and "false", like every other value in this table.
  rows.push_back(row("VOLC_TTS_RANDOM_ORDER", "volc_tts", "发音人随机起始", false, false, "true",
                     {{"true", "发音人随机（默认 · 两位轮流先开口）"},
                      {"false", "发音人固定（每次都按音色 1 → 音色 2）"}},
                     false, "",
                     "随机=两位发音人谁先开口由系统随机；固定=每集都按音色 1 先讲、音色 2 接话"));
  rows.push_back(row("VOLC_TTS_ACTION", "volc_tts", "生成类型", false, false, "0",
                     {{"0", "总结生成播客（默认）"}, {"3", "根据对话文本直接生成"}}, false, "",
                     "总结生成播客=由 input_text/input_url 总结成对话；"
                     "根据对话文本直接生成=按 content.md 对话脚本直接配音、不再被 AI 改写"));
  // Empty default and not required; the help text says a blank value reuses the TTS key. That
  // reuse is not done by this file.
  rows.push_back(row("VOLC_ASR_APP_KEY", "volc_asr", "豆包 ASR APP Key", false, true, "", {}, false,
                     "", "字幕识别；留空则复用 TTS APP Key"));
  rows.push_back(row("VOLC_ASR_ACCESS_KEY", "volc_asr", "豆包 ASR Access Key", false, true, "", {},
                     false, "", "留空则复用 TTS Access Key"));
  // Both options are built with plain, so each label equals its value.
  rows.push_back(row("VOLC_ASR_MODE", "volc_asr", "ASR 调用模式", false, false, "submit",
                     {plain("submit"), plain("flash")}, false, "",
                     "submit=异步标准版 / flash=极速同步版"));
  // The default is empty, so secret_status reports this row as not configured until a value is
  // written.
  rows.push_back(
      row("VOLC_ASR_RESOURCE_ID", "volc_asr", "ASR 资源 ID", false, false, "",
          {plain("volc.seedasr.auc"), plain("volc.bigasr.auc_turbo"), plain("volc.bigasr.auc")},
          true, "",
          "留空按调用模式选：submit 用 volc.seedasr.auc，flash 用 "
          "volc.bigasr.auc_turbo（极速版只开放给它）。"
          "2.0 标准=volc.seedasr.auc；极速=volc.bigasr.auc_turbo；1.0 标准=volc.bigasr.auc"));
  // allow_custom is true here, so the help text invites any number of seconds besides the listed
  // ones.
  rows.push_back(row(
      "COVER_DURATION", "video", "开场封面停留时长（秒）", false, false, "10",
      {{"5", "5 秒（开场极简，直接进正文）"},
       {"8", "8 秒（开场紧凑）"},
       {"10", "10 秒（默认 · 罩住自我介绍）"},
       {"14", "14 秒（开场充裕，适合长口播）"},
       {"20", "20 秒（开场展开，适合 10 分钟以上稿）"}},
      true, "",
      "成片最开头一直停在 s_00 "
      "开场图上的秒数；之后场景图才开始接管画面。口播开头一般要做主题介绍+自我介绍，"
      "时长太短会让封面一闪而过、看着仓促；太长则画面会停滞发闷。常见档位 5 / 8 / 10 / 14 / 20，"
      "也可手动填入任意数字"));
  // The default "1.3" matches one of the options. Keeping default and option text in step is left
  // to this table.
  rows.push_back(row(
      "PODCAST_VOLUME", "video", "播客主声音量倍数", false, false, "1.3",
      {{"1.0", "1.0（原始电平 · 不做增益）"},
       {"1.2", "1.2（约 +1.6 dB · 轻抬一档）"},
       {"1.3", "1.3（默认 · 约 +2.3 dB，推荐）"},
       {"1.5", "1.5（约 +3.5 dB · 注意可能轻微削波）"}},
      true, "",
      "合成视频时给豆包 TTS 播客主声乘的音量倍数（1.0=原始电平）。豆包默认电平偏低、"
      "手机外放/抖音推荐流里和别人素材并排时人声容易发闷，默认抬到 1.3 倍。原始 podcast.mp3 "
      "文件不会被改，只影响成片里的人声电平；想恢复原电平就填 1.0，超过 1.5 后 ffmpeg 容易出削波，"
      "请按需调整"));
  // A value of "0" is non-blank, so write_env_updates accepts it. Only blank values are refused.
  rows.push_back(
      row("BGM_VOLUME", "video", "背景音乐音量", false, false, "0.09",
          {{"0", "0（完全静音 · 不混入背景乐）"},
           {"0.05", "0.05（极轻 · 只剩若有若无的氛围底）"},
           {"0.09", "0.09（默认 · 比人声小约 21 dB，推荐）"},
           {"0.15", "0.15（稍响 · 背景乐能被清楚听到）"},
           {"0.20", "0.20（偏明显 · 注意可能盖到人声）"}},
          true, "",
          "合成视频时给背景音乐（BGM）乘的音量系数（0~1，1=BGM 原始电平）。默认 0.09 ≈ "
          "比播客主声低 21 dB，"
          "让 BGM 只做底色、不抢人声。若模板没自带 BGM 或主题目录里没放 bgm.mp3，本项不会生效；"
          "想直接关掉背景乐就填 0；想让 BGM 更明显可往上拉，但建议不超过 0.3 避免压人声"));
  // Last row, so a new BATCH_CONCURRENCY line is appended after every other missing key.
  rows.push_back(
      row("BATCH_CONCURRENCY", "batch", "批量制作同时进行的主题数", false, false, "1",
          {{"1", "1 个（默认 · 一个做完再做下一个）"}, {"2", "2 个"}, {"3", "3 个"}, {"4", "4 个"}},
          false, "",
          "一批主题里最多同时制作几个。生图和视频合成仍各自排队，同时做得多不一定更快，"
          "但能让配音、字幕这些等待云服务的步骤叠在一起。"));
  return rows;
}

// Reads SECRET_METADATA, so SECRET_KEYS must stay defined after SECRET_METADATA in this file.
// Swapping the two definitions would read the table before it is built.
std::vector<std::string> build_keys() {
  std::vector<std::string> keys;
  for (const auto& r : SECRET_METADATA)
    keys.push_back(r.key);
  return keys;
}

// The setting line's key and raw value; nothing for comments, blank and malformed lines.
std::optional<std::pair<std::string, std::string>> split_setting(std::string_view line) {
  const std::string trimmed = text::strip(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  // Only the first '=' splits the line. For example, " A = b=c " gives ("A", "b=c"), "=x" gives
  // nothing because the key is empty, and a line without '=' gives nothing.
  const auto eq = trimmed.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = text::strip(std::string_view(trimmed).substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::pair{std::move(key), text::strip(std::string_view(trimmed).substr(eq + 1))};
}

// The key the process loader takes from a setting's key. It also reads "export KEY=value" as KEY,
// so saving KEY must replace such a line too: left in place after the saved line, it would give
// the pipeline the old value while the page showed the new one.
std::string loaded_key(const std::string& key) {
  // The 7 is the length of "export " including the space. So "export  KEY" becomes "KEY", while
  // "exportKEY" and "EXPORT KEY" are left as they are.
  if (key.rfind("export ", 0) == 0) return text::strip(std::string_view(key).substr(7));
  return key;
}

// A line break (or any other control character) inside a value would end the line early and let
// the rest of the value become a setting of its own, endpoints and keys included.
bool is_writable_value(std::string_view value) {
  // Also refuses blank values, so a write can never clear a setting. The c >= 0 test limits the
  // check to bytes 0x00 to 0x1F plus 0x7F; where char is signed, UTF-8 bytes are negative and
  // pass, so Chinese text is accepted.
  return !text::is_blank(value) && std::none_of(value.begin(), value.end(), [](char c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
  });
}

// The line's text for a value. The process loader ends an unquoted value at " #" and unquotes a
// leading quote, so a key such as "abc #1" would reach the pipeline as "abc" while the page showed
// it whole; such values are quoted so that both readers see what was typed.
std::string file_form(const std::string& key, const std::string& value) {
  // Runs the bare value through the process loader. If it reads back as exactly one pair with the
  // same value, the value is written bare. For example, "abc" stays abc, while "abc #1" loads as
  // "abc" and is therefore quoted.
  const auto loaded = dotenv::parse(key + "=" + value);
  if (loaded.size() == 1 && loaded[0].second == value) return value;
  // Single quotes wrap the value when it contains none. Otherwise double quotes are used with each
  // '"' and '\' escaped, so it's "x" is written as "it's \"x\"".
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Linear search over SECRET_KEYS. Update members whose key is not in the table are dropped.
bool is_table_key(std::string_view key) {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
}

// A missing key and an empty value both come back as "", so callers cannot tell the two apart.
std::string value_or_empty(const std::map<std::string, std::string>& values,
                           const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The provider in use when the file names none, so a user of an older version sees the mode
// that actually runs.
std::string displayed_image_provider(const std::map<std::string, std::string>& values) {
  // The comparison is case-insensitive, so "ARK" shows as "ark". An unknown word falls through to
  // the APIYI_IMAGE_REPLACE_ARK flag; if that flag is missing or does not parse as yes, the result
  // is "ark".
  const std::string chosen = text::ascii_lower(value_or_empty(values, "IMAGE_PROVIDER"));
  if (chosen == "ark" || chosen == "apiyi" || chosen == "shengsuanyun") return chosen;
  if (setting_rules::parse_yes_no(value_or_empty(values, "APIYI_IMAGE_REPLACE_ARK"))
          .value_or(false))
    return "apiyi";
  return "ark";
}

// An explicit, case-insensitive choice wins. Otherwise a non-blank TAVILY_API_KEY gives "tavily",
// and anything else gives "doubao".
std::string displayed_search_provider(const std::map<std::string, std::string>& values) {
  const std::string chosen = text::ascii_lower(value_or_empty(values, "SEARCH_PROVIDER"));
  if (chosen == "doubao" || chosen == "tavily") return chosen;
  if (!text::is_blank(value_or_empty(values, "TAVILY_API_KEY"))) return "tavily";
  return "doubao";
}

} // namespace

// Built once during static initialisation, after SSY_QUALITY and before SECRET_KEYS.
const std::vector<SecretRow> SECRET_METADATA = build_metadata();

// Groups in display order; each row's group field names one of these keys. The entries that use
// cat rely on the page constants defined above, which are constexpr and so already set.
const std::vector<SecretGroup> SECRET_GROUPS = {
    {"deepseek", "DeepSeek 文本生成", "用于生成文案 content.md。"},
    {"search_provider", "联网搜索模式",
     "写稿核实新闻与时效信息时使用哪家搜索服务；选中的配置才生效。"},
    {"doubao_search", "豆包搜索 Custom",
     "新用户默认；适合国内网络环境，返回网页正文供 DeepSeek 核实与引用。"},
    {"tavily_search", "Tavily 搜索", "已有 Tavily 用户保持原模式，也可在联网搜索模式里随时切换。"},
    {"image_provider", "生图模式",
     "封面图与场景图用哪家文生图，三选一；选中哪个，下面对应分组的配置才生效。"},
    {"ark_image", "火山方舟 文生图",
     "生图模式选「火山方舟」时生效，用豆包 Seedream 模型生成场景图与封面图。"},
    {"apiyi_image", "GPT-Image-2 生图（API易）",
     cat({"生图模式选「API易」时生效；三档模型按需自选。费用：", APIYI_USAGE_LOG})},
    {"ssy_image", "GPT-Image-2 生图（胜算云）",
     cat({"生图模式选「胜算云」时生效；按量计费，请按需充值。费用明细：", SSY_EXPENSES})},
    {"volc_tts", "豆包 TTS 双人播客", "播客双人语音合成所需的鉴权 Key 与发言人音色。"},
    {"volc_asr", "豆包 ASR 字幕识别", "为视频生成字幕；留空则自动复用 TTS 鉴权。"},
    {"video", "视频合成参数",
     "调整开场封面停留时长、播客主声音量等合成期参数，下次跑「成片」即可生效。"},
    {"batch", "批量制作", "一次勾选多个主题无人值守地制作，第二天看报告。"},
};

// The same keys as SECRET_METADATA, in the same order. write_env_updates follows this order when
// it appends keys.
const std::vector<std::string> SECRET_KEYS = build_keys();

// The first row with a matching key decides. A key not in the table counts as not secret.
bool is_secret_key(std::string_view key) {
  for (const auto& r : SECRET_METADATA)
    if (r.key == key) return r.secret;
  return false;
}

std::map<std::string, std::string> parse_env_values(std::string_view content) {
  std::map<std::string, std::string> values;
  for (const auto& line : text::split_lines(content)) {
    auto setting = split_setting(line);
    if (!setting) continue;
    // Removes every leading and trailing double quote, then every single quote, with no check that
    // they pair up. So "'x'" becomes x, and an unbalanced "abc loses its quote as well. A later
    // line for the same key overwrites the earlier one in the map.
    std::string value = text::strip_chars(setting->second, U"\"");
    value = text::strip_chars(value, U"'");
    values[setting->first] = std::move(value);
  }
  return values;
}

// When read_text yields nothing, the result is an empty map, the same as a file with no settings.
std::map<std::string, std::string> read_env_values(const fs::path& env_path) {
  auto content = files::read_text(env_path);
  return content ? parse_env_values(*content) : std::map<std::string, std::string>{};
}

// An empty label falls back to the row key or the option value, so the browser gets text for every
// entry.
Json secret_metadata() {
  Json out = Json::array();
  for (const auto& r : SECRET_METADATA) {
    Json options = Json::array();
    for (const auto& o : r.options)
      options.push_back(Json{{"value", o.value}, {"label", o.label.empty() ? o.value : o.label}});
    out.push_back(Json{{"key", r.key},
                       {"label", r.label.empty() ? r.key : r.label},
                       {"required", r.required},
                       {"secret", r.secret},
                       {"default", r.default_value},
                       {"description", r.description},
                       {"group", r.group},
                       {"options", std::move(options)},
                       {"allow_custom", r.allow_custom},
                       {"widget", r.widget}});
  }
  return out;
}

Json secret_groups() {
  Json out = Json::array();
  for (const auto& g : SECRET_GROUPS)
    out.push_back(Json{{"key", g.key},
                       {"label", g.label.empty() ? g.key : g.label},
                       {"description", g.description}});
  return out;
}

// Counts and cuts in code points, so a multi-byte character is never split. For example,
// "sk-abcdef" (9) gives "...cdef", "abcd" gives "..." and "" gives "".
std::string mask_secret(std::string_view value) {
  const std::size_t length = text::cp_length(value);
  if (length == 0) return "";
  if (length <= 4) return "...";
  return "..." + std::string(value.substr(text::cp_offset(value, length - 4)));
}

// Only the two provider rows get derived values, and only when the file leaves them empty. A
// derived value equal to the default is not filled in, so such a row stays configured=false.
// Non-secret rows repeat the plain value under both "masked" and "value".
Json secret_status(const fs::path& env_path) {
  const auto values = read_env_values(env_path);
  Json out = Json::object();
  for (const auto& r : SECRET_METADATA) {
    std::string value = value_or_empty(values, r.key);
    if (value.empty() && r.key == "IMAGE_PROVIDER") {
      if (auto derived = displayed_image_provider(values); derived != "ark") value = derived;
    } else if (value.empty() && r.key == "SEARCH_PROVIDER") {
      if (auto derived = displayed_search_provider(values); derived != "doubao") value = derived;
    }
    const bool configured = !value.empty();
    if (r.secret)
      out[r.key] = Json{{"configured", configured}, {"masked", mask_secret(value)}};
    else
      out[r.key] = Json{{"configured", configured}, {"masked", value}, {"value", value}};
  }
  return out;
}

bool write_env_updates(const fs::path& env_path, const Json& updates) {
  std::map<std::string, std::string> wanted;
  if (updates.is_object())
    for (const auto& [key, value] : updates.items())
      if (is_table_key(key) && value.is_string()) {
        const std::string trimmed = text::strip(value.get<std::string>());
        // Whitespace around the value is removed before the check, so a surrounding newline is
        // trimmed off rather than refused. A line break inside the value still rejects it.
        if (is_writable_value(trimmed)) wanted[key] = trimmed;
      }
  // Nothing usable left means no file access at all. A request carrying only blank values
  // therefore changes nothing and returns false.
  if (wanted.empty()) return false;

  std::vector<std::string> lines;
  // A missing file starts from no lines, so the write below creates it.
  if (auto content = files::read_text(env_path)) lines = text::split_lines(*content);

  std::set<std::string> replaced;
  // Every line whose loaded key matches is rewritten, duplicates included, and an "export KEY="
  // line loses its prefix. Comments, blank lines and other keys keep their text and position.
  for (auto& line : lines) {
    auto setting = split_setting(line);
    if (!setting) continue;
    auto it = wanted.find(loaded_key(setting->first));
    if (it == wanted.end()) continue;
    line = it->first + "=" + file_form(it->first, it->second);
    replaced.insert(it->first);
  }
  // Adds one blank separator before appended keys unless the last line is already blank. An empty
  // or new file gets no separator, so its keys start at the top.
  if (!lines.empty() && !text::is_blank(lines.back())) lines.emplace_back();
  // Appends in table order, not in the order of the request's members, so the layout does not
  // depend on JSON member order.
  for (const auto& key : SECRET_KEYS)
    if (wanted.count(key) && !replaced.count(key))
      lines.push_back(key + "=" + file_form(key, wanted.at(key)));

  // Trailing blank lines are dropped and exactly one final newline is written. Permissions are
  // limited to owner read and write because the file holds service keys.
  files::write_atomic(env_path, text::rstrip(text::join(lines, "\n")) + "\n",
                      fs::perms::owner_read | fs::perms::owner_write);
  return true;
}

} // namespace tellvane::env_store
