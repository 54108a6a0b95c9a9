#include "workbench/entry_page.h"

#include "storage/env_store.h"
#include "storage/setting_rules.h"
#include "storage/templates.h"
#include "support/app_paths.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "workbench/home_shell.h"
#include "workbench/voice_previews.h"

#include <algorithm>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadEnd = "</head>";

// JSON that is safe inside an HTML script element: the only places "<", ">" and "&" can occur
// in serialised JSON are strings, where their \u escapes mean the same text.
std::string script_safe_json(const Json& value) {
  const std::string dumped = json_file::dump(value, -1);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      out += c;
    }
  }
  return out;
}

void append_tag(std::string& out, std::string_view tag, std::string_view content) {
  out += '<';
  out += tag;
  out += '>';
  out += text::escape_html(content);
  out += "</";
  out += tag;
  out += '>';
}

// Help texts hold line breaks that belong to the text.
std::string with_line_breaks(std::string_view content) {
  return text::replace_all(text::escape_html(content), "\n", "<br>");
}

std::string option_list(const Json& options) {
  std::vector<std::string> parts;
  for (const auto& option : options) {
    const std::string value = option.value("value", "");
    const std::string label = option.value("label", "");
    parts.push_back(label == value ? value : value + "（" + label + "）");
  }
  return text::join(parts, "；");
}

} // namespace

Json templates_payload() {
  Json out = Json::array();
  for (const auto& channel : templates::template_choices())
    out.push_back(Json{{"key", channel.key},
                       {"name", channel.name},
                       {"builtin", templates::is_builtin_template(channel.key)},
                       {"mode", channel.mode},
                       {"generate_cover_landscape", channel.generate_cover_landscape},
                       {"generate_cover_portrait", channel.generate_cover_portrait}});
  return out;
}

Json boot_data(const std::optional<std::string>& version) {
  std::vector<std::string> builtin(templates::BUILTIN_TEMPLATE_KEYS.begin(),
                                   templates::BUILTIN_TEMPLATE_KEYS.end());
  std::sort(builtin.begin(), builtin.end());
  Json data{{"templates", templates_payload()},
            {"secretKeys", env_store::SECRET_KEYS},
            {"secretMetadata", env_store::secret_metadata()},
            {"secretGroups", env_store::secret_groups()},
            {"builtinLocked", templates::builtin_locked()},
            {"builtinKeys", builtin},
            // An installed copy has no source folder to run the try-out from.
            {"installed", app_paths::is_packaged()}};
  if (version) data["appVersion"] = *version;
  // A try-out run whose voices and pictures come from a local stand-in must say so on every
  // page, or a new user takes the robot voice for what the real services sound like. Only the
  // script that starts such a run sets the flag.
  if (setting_rules::parse_yes_no(environment::get("TELLVANE_DEMO").value_or("")).value_or(false))
    data["demoMode"] = true;
  return data;
}

std::string boot_script(const Json& data) {
  return "<script>window.APP_DATA=" + script_safe_json(data) + ";</script>";
}

std::string inject_boot_script(std::string_view page, std::string_view script) {
  const auto at = page.find(kHeadEnd);
  std::string out;
  out.reserve(page.size() + script.size() + 4);
  if (at == std::string_view::npos) {
    out += script;
    out += page;
    return out;
  }
  out += page.substr(0, at);
  out += script;
  out += "\n  ";
  out += page.substr(at);
  return out;
}

std::string render_entry_page(const fs::path& static_dir, const std::optional<std::string>& version,
                              const Json& page_data) {
  Json data = boot_data(version);
  data["voicePreviews"] = voice_preview_urls(static_dir);
  data.update(page_data);
  if (auto page = files::read_text(static_dir / "dist" / "index.html")) {
    std::string html = inject_boot_script(*page, boot_script(data));
    // The workbench's list is on screen before the application's code has even loaded.
    if (data.contains("projects"))
      html = fill_app_element(html, render_home_shell(data["templates"], data["projects"]));
    return html;
  }
  return render_fallback_page(data);
}

std::string render_fallback_page(const Json& data) {
  std::string html =
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tellvane Studio</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;max-width:60rem;margin:2rem auto;padding:0 "
      "1rem;color:#222}\n"
      "table{border-collapse:collapse;width:100%;margin-bottom:1.5rem}\n"
      "th,td{border:1px solid #ccc;padding:.35rem .5rem;text-align:left;vertical-align:top}\n"
      "code{background:#f3f3f3;padding:0 .2rem}\n.note{color:#666}\n"
      "</style>\n</head>\n<body>\n";
  append_tag(html, "h1", "Tellvane Studio");
  html += "\n<p class=\"note\">";
  html += text::escape_html(
      "浏览器界面尚未构建（缺少 static/dist/index.html）。构建后刷新本页即可使用完整工作台。");
  html += "</p>\n";

  append_tag(html, "h2", "频道");
  html += "\n<table>\n<tr><th>key</th><th>名称</th></tr>\n";
  for (const auto& channel : data["templates"]) {
    html += "<tr>";
    append_tag(html, "td", channel.value("key", ""));
    append_tag(html, "td", channel.value("name", ""));
    html += "</tr>\n";
  }
  html += "</table>\n";

  append_tag(html, "h2", "设置项");
  html += "\n";
  for (const auto& group : data["secretGroups"]) {
    const std::string group_key = group.value("key", "");
    append_tag(html, "h3", group.value("label", group_key));
    html += "\n<p>" + with_line_breaks(group.value("description", "")) + "</p>\n";
    html +=
        "<table>\n<tr><th>key</th><th>名称</th><th>默认值</th><th>可选值</th><th>说明</th></tr>\n";
    for (const auto& row : data["secretMetadata"]) {
      if (row.value("group", "") != group_key) continue;
      html += "<tr><td><code>" + text::escape_html(row.value("key", "")) + "</code></td>";
      std::string label = row.value("label", "");
      if (row.value("required", false)) label += "（必填）";
      if (row.value("secret", true)) label += "（密钥）";
      append_tag(html, "td", label);
      append_tag(html, "td", row.value("default", ""));
      append_tag(html, "td", option_list(row["options"]));
      html += "<td>" + with_line_breaks(row.value("description", "")) + "</td></tr>\n";
    }
    html += "</table>\n";
  }

  append_tag(html, "h2", "全部设置键");
  html += "\n<p>";
  std::vector<std::string> keys;
  for (const auto& key : data["secretKeys"])
    keys.push_back("<code>" + text::escape_html(key.get<std::string>()) + "</code>");
  html += text::join(keys, " ");
  html += "</p>\n</body>\n</html>\n";
  return html;
}

} // namespace tellvane::workbench
