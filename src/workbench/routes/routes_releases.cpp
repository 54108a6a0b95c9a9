#include "support/text.h"
#include "workbench/content/release_links.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

namespace tellvane::workbench {

namespace {

// A title or note as stored: trimmed, and nothing rather than an empty text.
std::optional<std::string> stored_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

sqlite::Value column_value(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// The link, when it exists and belongs to the project; a link of another project is as unknown
// as one that never existed.
db::Record owned_link(RouteCall& call, std::int64_t project_id) {
  auto link = call.state.db.get_release_link(call.int_param("link_id"));
  if (!link || (*link)["project_id"] != project_id)
    throw HttpError(ErrorKind::not_found, "release link not found");
  return *link;
}

} // namespace

void list_release_links(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  Json items = Json::array();
  for (auto& link : call.state.db.list_release_links(project.at("id").get<std::int64_t>()))
    items.push_back(std::move(link));
  send_json(call.res, 200, Json{{"items", std::move(items)}});
}

void create_release_links(RouteCall& call) {
  const Json body = json_body(call.body);
  const std::string pasted = text::strip(required_string_field(body, "url"));
  const auto title = stored_text(nullable_string_field(body, "title"));
  const auto note = stored_text(nullable_string_field(body, "note"));
  const std::string platform = text::strip(nullable_string_field(body, "platform").value_or(""));
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  if (pasted.empty()) throw HttpError(ErrorKind::invalid, "url is required");
  const std::int64_t id = project.at("id").get<std::int64_t>();

  std::vector<std::string> addresses = extract_addresses(pasted);
  // A note without any address is still worth keeping, whole.
  if (addresses.empty()) addresses.push_back(pasted);
  Json created = Json::array();
  Json skipped = Json::array();
  for (const auto& address : addresses) {
    if (call.state.db.find_release_link_by_url(id, address)) {
      skipped.push_back(Json{{"url", address}, {"reason", "duplicate"}});
      continue;
    }
    created.push_back(call.state.db.create_release_link(
        id, platform.empty() ? detect_platform(address) : platform, address, title, note));
  }
  send_json(call.res, 200, Json{{"created", std::move(created)}, {"skipped", std::move(skipped)}});
}

void update_release_link(RouteCall& call) {
  const Json body = json_body(call.body);
  db::Columns columns;
  // A member sent (even as null) is changed; one left out stays as it is.
  for (const char* name : {"title", "note"})
    if (body.contains(name))
      columns.emplace_back(name, column_value(stored_text(nullable_string_field(body, name))));
  if (const auto platform = nullable_string_field(body, "platform"); platform) {
    std::string trimmed = text::strip(*platform);
    if (!trimmed.empty()) columns.emplace_back("platform", std::move(trimmed));
  }
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const db::Record link = owned_link(call, project.at("id").get<std::int64_t>());
  auto updated = call.state.db.update_release_link(link.at("id").get<std::int64_t>(), columns);
  // Deleted between the two looks.
  if (!updated) throw HttpError(ErrorKind::not_found, "release link not found");
  send_json(call.res, 200, *updated);
}

void delete_release_link(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const db::Record link = owned_link(call, project.at("id").get<std::int64_t>());
  call.state.db.delete_release_link(link.at("id").get<std::int64_t>());
  send_json(call.res, 200, Json{{"ok", true}});
}

} // namespace tellvane::workbench
