#include "workbench/content/channel_form.h"

#include "storage/setting_rules.h"
#include "storage/templates.h"
#include "support/text.h"
#include "workbench/request_fields.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <optional>

namespace tellvane::workbench::channel_form {

namespace {

constexpr const char* VOICE_MEMBERS[] = {
    "voice_mode", "tts_speaker_1",   "tts_speaker_2", "tts_random_order",
    "tts_action", "tts_speech_rate", "tts_engine",    "tts_voice_instruction"};

// A form value: absent and null both read as "".
std::string form_text(const Json& form, const char* name) {
  return nullable_string_field(form, name).value_or("");
}

// A manifest member as the form shows it: "" for missing or null, numbers and booleans as JSON.
std::string member_text(const Json& manifest, const char* name) {
  const auto it = manifest.find(name);
  if (it == manifest.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string lower_trimmed(const std::string& value) {
  return text::ascii_lower(text::strip(value));
}

std::optional<bool> yes_no_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return setting_rules::parse_yes_no(value.get<std::string>());
  return std::nullopt;
}

// 0 or 3, from an integer or its text.
std::optional<int> action_of(const Json& value) {
  std::optional<long long> number;
  if (value.is_number_integer()) number = value.get<long long>();
  if (value.is_string()) number = setting_rules::parse_integer(value.get<std::string>());
  if (number && (*number == 0 || *number == 3)) return static_cast<int>(*number);
  return std::nullopt;
}

// Clamped to 0.8–2.0 and rounded to two decimals; nothing for no number or the neutral 1.0.
std::optional<double> speech_rate_of(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) number = value.get<double>();
  if (value.is_string()) number = setting_rules::parse_number(value.get<std::string>());
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double rate = std::round(std::clamp(*number, 0.8, 2.0) * 100.0) / 100.0;
  if (std::fabs(rate - 1.0) < 1e-9) return std::nullopt;
  return rate;
}

std::optional<std::string> engine_of(const std::string& value) {
  const std::string engine = lower_trimmed(value);
  if (engine == "podcast" || engine == "seedtts") return engine;
  return std::nullopt;
}

// The existing manifest's member when it is non-empty text.
std::optional<std::string> existing_text(const Json* manifest, const char* name) {
  if (manifest == nullptr) return std::nullopt;
  const auto it = manifest->find(name);
  if (it == manifest->end() || !it->is_string() || text::strip(it->get<std::string>()).empty())
    return std::nullopt;
  return it->get<std::string>();
}

void apply_voice_settings(Json& out, const Json& form, const Json* existing) {
  const std::string voice_mode = lower_trimmed(form_text(form, "voice_mode"));
  // Speakers only with a voice mode of the channel's own: a channel that follows the global
  // voice mode must not pin voices that may not fit it.
  if (voice_mode == "dual" || voice_mode == "single") {
    out["voice_mode"] = voice_mode;
    for (const char* name : {"tts_speaker_1", "tts_speaker_2"}) {
      const std::string speaker = text::strip(form_text(form, name));
      if (!speaker.empty()) out[name] = speaker;
    }
    if (auto random = setting_rules::parse_yes_no(form_text(form, "tts_random_order")))
      out["tts_random_order"] = *random;
  }
  if (auto action = action_of(Json(form_text(form, "tts_action")))) out["tts_action"] = *action;
  if (auto rate = speech_rate_of(Json(form_text(form, "tts_speech_rate"))))
    out["tts_speech_rate"] = *rate;
  auto engine = engine_of(form_text(form, "tts_engine"));
  if (!engine && existing != nullptr)
    if (auto old = existing_text(existing, "tts_engine")) engine = engine_of(*old);
  if (engine) out["tts_engine"] = *engine;
  std::string instruction = text::strip(form_text(form, "tts_voice_instruction"));
  if (instruction.empty())
    instruction = existing_text(existing, "tts_voice_instruction").value_or("");
  if (!instruction.empty()) out["tts_voice_instruction"] = instruction;
}

} // namespace

Json build_manifest(const std::string& key, const Json& form, Existing existing) {
  const bool creating = existing.manifest == nullptr;
  Json out = Json::object();
  const std::string name = text::strip(form_text(form, "name"));
  const std::string brand = text::strip(form_text(form, "brand_name"));
  out["name"] = name.empty() ? key : name;
  out["brand_name"] = brand.empty() ? key : brand;
  out["default_disclaimer"] = text::strip(form_text(form, "default_disclaimer"));
  out["release_tags"] = text::strip(required_string_field(form, "release_tags"));

  for (const char* line : {"cover_footnote_line_1", "cover_footnote_line_2"}) {
    const std::string value = form_text(form, line);
    const std::string trimmed = text::strip(value);
    if (creating ? !value.empty() : !trimmed.empty()) out[line] = trimmed;
  }

  const std::string style = lower_trimmed(form_text(form, "cover_style"));
  if (style != "default" &&
      std::find(templates::COVER_STYLE_KEYS.begin(), templates::COVER_STYLE_KEYS.end(), style) !=
          templates::COVER_STYLE_KEYS.end())
    out["cover_style"] = style;

  std::string version = text::strip(form_text(form, "version"));
  if (version.empty()) version = existing_text(existing.manifest, "version").value_or("");
  if (!version.empty()) out["version"] = version;

  const bool article =
      lower_trimmed(form_text(form, "mode")) == "article" ||
      lower_trimmed(existing_text(existing.manifest, "mode").value_or("")) == "article";
  if (article) out["mode"] = "article";

  apply_voice_settings(out, form, existing.manifest);

  for (const char* cover : {"generate_cover_landscape", "generate_cover_portrait"})
    if (!bool_field(form, cover, true)) out[cover] = false;
  return out;
}

Json replace_voice_settings(const Json& manifest, const Json& form) {
  Json out = manifest;
  for (const char* name : VOICE_MEMBERS)
    out.erase(name);
  apply_voice_settings(out, form, &manifest);
  return out;
}

Json read_form(const std::string& key, const Json& manifest, const std::string& prompt,
               bool builtin) {
  Json form{{"key", key}};
  for (const char* name : {"name", "brand_name", "default_disclaimer", "release_tags",
                           "cover_footnote_line_1", "cover_footnote_line_2", "version",
                           "tts_speaker_1", "tts_speaker_2", "tts_voice_instruction"})
    form[name] = member_text(manifest, name);
  const std::string style = member_text(manifest, "cover_style");
  form["cover_style"] = style.empty() ? "default" : style;
  const std::string voice_mode = member_text(manifest, "voice_mode");
  form["voice_mode"] = voice_mode == "dual" || voice_mode == "single" ? voice_mode : "";

  const Json missing;
  const auto member = [&](const char* name) -> const Json& {
    const auto it = manifest.find(name);
    return it == manifest.end() ? missing : *it;
  };
  const auto random = yes_no_of(member("tts_random_order"));
  form["tts_random_order"] = random ? (*random ? "true" : "false") : "";
  const auto action = action_of(member("tts_action"));
  form["tts_action"] = action ? std::to_string(*action) : "";
  // Two decimals, so that 1.15 comes back as 1.15 when the form is saved again.
  const auto rate = speech_rate_of(member("tts_speech_rate"));
  form["tts_speech_rate"] = rate ? fmt::format("{:.2f}", *rate) : "";
  const std::string engine = member_text(manifest, "tts_engine");
  form["tts_engine"] = engine == "podcast" || engine == "seedtts" ? engine : "";
  form["prompt"] = prompt;
  const std::string mode = member_text(manifest, "mode");
  form["mode"] = mode.empty() ? "video" : mode;
  for (const char* cover : {"generate_cover_landscape", "generate_cover_portrait"}) {
    const Json& value = member(cover);
    form[cover] = !(value.is_boolean() && !value.get<bool>());
  }
  form["builtin"] = builtin;
  form["builtin_locked"] = builtin && templates::builtin_locked();
  return form;
}

std::string default_prompt(const std::string& name) {
  return fmt::format(R"(# {0} · 内容生成提示词

请把用户给出的原始材料重构为一份可以直接进入工作台流水线的成品 `content.md`。

## 频道配置

- 频道名：{0}
- 形式：双人对谈横屏短视频
- 角色标记只用 `【女】` 和 `【男】`
- 语气：像两个朋友聊天，有追问、有对比、有结论，不说 AI 腔的套话
- `#` 标题行是封面主标题：短、口语、用常见字；长的发布标题写进 `Meta.推荐发布标题`
- 免责声明默认留空，且永远不进对话口播

## 输出结构

只输出这几个部分：`## Meta`、`## 原始材料简述`、`## 对话脚本`、`## 重点字幕`、`## 图片提示词`。

- Meta 第一项必须是 `封面副标题`，其后依次是：输入类型、题材类型、选题评分、时长、推荐发布标题、备选标题、钩子、备选钩子、黄金前三句、情绪曲线、节奏策略、免责声明、合规自检。
- 封面小节要像场景图一样写完整的图片提示词（横版封面写“4:3 横屏封面”，竖版封面写“3:4 竖屏封面”），写明 `#` 标题、`Meta.封面副标题`、频道名、主视觉、版式、配色和底部小字，不许写“留空”或“同上”。

## 硬校验

- `Meta.时长` 必须和对话长度一致：3 分钟约 800–1000 字，5 分钟约 1300–1600 字。
- `Meta.情绪曲线` 要写出开场、中段、后段、结尾的情绪递进。
- `Meta.节奏策略` 要写清前 15 秒、中段和结尾各怎么控制节奏。
- 场景图数量要和时长匹配：3 分钟 5–7 张，5 分钟 8–11 张。
- 图片提示词只描述想要的画面，不写“同上”“风格同前”“4K”“高清”“水印”“二维码”。
- 每张场景图都写明 16:9 横屏、版式、对应的脚本段落、左上角频道名和底部小字。

更完整的母版见 TLVN-Prompt/generator/prompt.skeleton.md（v2 设计）。
)",
                     name);
}

} // namespace tellvane::workbench::channel_form
