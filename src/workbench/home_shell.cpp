/*
 * Draws the workbench's topic list on the server and splices it into the entry page.
 * render_home_shell first builds the sections: one per channel, in the given order, then one for
 * each topic template key that no channel has, in the order it first appears. It then splits each
 * section's topics into pinned and other lists, keeping their input order. Last, it writes the
 * page frame and each section, pinned rows before the others. fill_app_element works on its own
 * and only pastes markup into a page.
 */
#include "workbench/home_shell.h"

#include "support/text.h"

#include <fmt/format.h>
#include <map>
#include <vector>

namespace tellvane::workbench {

namespace {

// Matched byte for byte. An app element with attributes or whitespace inside it is not found, and
// the page is returned unchanged.
constexpr std::string_view kAppElement = "<div id=\"app\"></div>";

// "pinned" may be stored as a boolean or as a number. A number counts when it is nonzero; a
// missing key or any other type counts as not pinned.
bool is_pinned(const Json& project) {
  const auto& pinned = project.value("pinned", Json(false));
  return pinned.is_boolean() ? pinned.get<bool>() : pinned.is_number() && pinned.get<int>() != 0;
}

void append_row(std::string& out, const Json& project) {
  const bool pinned = is_pinned(project);
  // A project without an id gets 0, so its row links to /projects/0/material.
  const auto id = project.value("id", std::int64_t{0});
  out += fmt::format("<div class=\"row{}\" data-project=\"{}\"><span class=\"drag\"></span>",
                     pinned ? " pinned" : "", id);
  if (pinned) out += "<span class=\"pin-mark\">★</span>";
  // Only the topic name needs escaping; the id is formatted as a number.
  out += fmt::format("<a class=\"name\" href=\"/projects/{}/material\">{}</a></div>", id,
                     text::escape_html(project.value("topic_name", "")));
}

// An empty part writes nothing, so a section holding only pinned or only other topics gets a
// single rows container.
void append_rows(std::string& out, const std::vector<const Json*>& part) {
  if (part.empty()) return;
  out += "<div class=\"rows\">";
  for (const Json* project : part)
    append_row(out, *project);
  out += "</div>";
}

} // namespace

std::string render_home_shell(const Json& channels, const Json& projects) {
  // Every channel has its section, an empty one too; topics of a channel that is gone follow
  // under their key, in the order they first appear.
  std::vector<std::pair<std::string, std::string>> groups; // key, name
  // Maps each template key to its section's position in groups, so every project finds its section
  // in one lookup.
  std::map<std::string, std::size_t> index;
  for (const auto& channel : channels) {
    const std::string key = channel.value("key", "");
    index.emplace(key, groups.size());
    groups.emplace_back(key, channel.value("name", key));
  }
  for (const auto& project : projects) {
    const std::string key = project.value("template", "");
    // A new key adds a section named by the key itself. Example: channels a and b, with topics on
    // templates b, x and x, give the sections a, b and x.
    if (index.emplace(key, groups.size()).second) groups.emplace_back(key, key);
  }
  std::vector<std::vector<const Json*>> pinned(groups.size()), others(groups.size());
  for (const auto& project : projects) {
    // at() finds every key here, because the loop above indexed each project's template key.
    const std::size_t at = index.at(project.value("template", ""));
    (is_pinned(project) ? pinned : others)[at].push_back(&project);
  }

  std::string out = "<div class=\"app-frame\"><header class=\"app-topbar\">"
                    "<a href=\"/\" class=\"app-brand\"><span class=\"app-logo\">T</span>"
                    "<span>Tellvane Studio</span></a><nav class=\"app-nav\">"
                    "<a href=\"/\" class=\"app-nav-item active\">工作台</a>"
                    "<a href=\"/channels\" class=\"app-nav-item\">频道</a>"
                    "<a href=\"/config\" class=\"app-nav-item\">设置</a></nav></header>"
                    "<main class=\"app-body\"><div class=\"home\"><div class=\"toolbar\">"
                    "<h1 class=\"title\">工作台</h1></div><div class=\"groups\">";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& [key, name] = groups[g];
    out += fmt::format("<section class=\"group panel\" data-channel=\"{}\">"
                       "<header class=\"group-head\"><span class=\"group-name\">{}</span>"
                       "<span class=\"muted\">{} 个主题</span></header>",
                       text::escape_html(key), text::escape_html(name),
                       pinned[g].size() + others[g].size());
    // The placeholder row appears only when the section has neither pinned nor other topics; the
    // count above is then 0.
    if (pinned[g].empty() && others[g].empty())
      out += "<div class=\"empty-row muted\">还没有主题，点「在此频道新建」开始。</div>";
    append_rows(out, pinned[g]);
    append_rows(out, others[g]);
    out += "</section>";
  }
  out += "</div></div></main></div>";
  return out;
}

std::string fill_app_element(std::string_view page, std::string_view content) {
  // Only the first app element is filled.
  const auto at = page.find(kAppElement);
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  out.reserve(page.size() + content.size());
  out += page.substr(0, at);
  out += "<div id=\"app\">";
  out += content;
  out += "</div>";
  out += page.substr(at + kAppElement.size());
  return out;
}

} // namespace tellvane::workbench
