#include "workbench/cloud/update_check.h"

#include "storage/endpoints.h"
#include "support/app_paths.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/platform.h"
#include "support/text.h"

#include <charconv>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHANGELOG_URL = "https://cloud.tellvane.com/changelog";
constexpr std::string_view MISSING_FIELDS =
    "latest.json 缺少 version / title / download_url 等必填字段";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string without_bom(std::string text) {
  if (text.starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, a malformed "%" escape is kept as written.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// A manifest member as trimmed text; numbers count by their JSON text, anything else as empty.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return text::strip(it->get<std::string>());
  if (it->is_number()) return it->dump();
  return {};
}

std::optional<long long> integer_piece(std::string_view piece) {
  const std::string trimmed = text::strip(piece);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes a minus of its own: "--9223372036854775808" would negate the smallest value.
  if (!digits.empty() && digits.front() == '-') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return negative ? -value : value;
}

struct Attempt {
  std::string_view name;
  int max_redirects;
};

// The first attempt asks exactly the address; the second is a separate client that follows
// redirects, for update services that moved behind one.
constexpr Attempt ATTEMPTS[] = {{"直接请求", 0}, {"跟随重定向请求", 5}};

} // namespace

fs::path installed_version_file() {
  return app_paths::is_packaged() ? app_paths::bundle_root() / "VERSION"
                                  : app_paths::source_root() / "installer" / "VERSION";
}

std::optional<std::string> read_installed_version(const fs::path& file) {
  auto content = files::read_text(file);
  if (!content) return std::nullopt;
  std::string version = text::strip(without_bom(std::move(*content)));
  if (version.empty() || version == "0.0.0-dev") return std::nullopt;
  return version;
}

std::string client_platform() {
  const std::string chosen =
      text::ascii_lower(text::strip(environment::get("VIDEO_MAKER_UPDATE_PLATFORM").value_or("")));
  if (chosen == "mac" || chosen == "windows") return chosen;
  switch (platform::current_system()) {
  case platform::System::windows:
    return "windows";
  case platform::System::macos:
    return "mac";
  case platform::System::other:
    break;
  }
  return "linux";
}

std::string with_query_params(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& params) {
  std::string base = url;
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  std::string query;
  if (const auto mark = base.find('?'); mark != std::string::npos) {
    query = base.substr(mark + 1);
    base.erase(mark);
  }
  std::vector<std::string> pairs;
  for (const auto& item : text::split(query, "&")) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string name = form_decode(std::string_view(item).substr(0, eq));
    const std::string value = eq == std::string::npos
                                  ? std::string()
                                  : form_decode(std::string_view(item).substr(eq + 1));
    bool replaced = false;
    for (const auto& [new_name, unused] : params)
      replaced = replaced || new_name == name;
    if (!replaced) pairs.push_back(form_encode(name) + "=" + form_encode(value));
  }
  for (const auto& [name, value] : params)
    pairs.push_back(form_encode(name) + "=" + form_encode(value));
  return base + "?" + text::join(pairs, "&") + fragment;
}

std::string manifest_request_url(std::int64_t unix_seconds) {
  const std::string stamp = std::to_string(unix_seconds);
  if (auto configured = endpoints::update_manifest_override())
    return with_query_params(*configured, {{"_", stamp}});
  return with_query_params(endpoints::default_update_manifest_url(),
                           {{"platform", client_platform()}, {"_", stamp}});
}

std::vector<long long> parse_version(std::string_view version) {
  std::vector<long long> pieces;
  for (const auto& piece : text::split(version, "."))
    pieces.push_back(integer_piece(piece).value_or(0));
  return pieces;
}

bool is_version_newer(std::string_view remote, std::string_view local) {
  return parse_version(remote) > parse_version(local);
}

std::optional<Json> normalise_manifest(const Json& remote) {
  if (!remote.is_object()) return std::nullopt;
  const std::string version = text_member(remote, "version");
  const std::string title = text_member(remote, "title");
  const std::string download_url = text_member(remote, "download_url");
  if (version.empty() || title.empty() || download_url.empty()) return std::nullopt;

  std::string recommend = text::ascii_lower(text_member(remote, "recommend"));
  if (recommend != "optional" && recommend != "important") recommend = "recommended";

  Json highlights = Json::array();
  if (const auto it = remote.find("highlights"); it != remote.end() && it->is_array())
    for (const auto& item : *it) {
      const std::string line = item.is_string()   ? text::strip(item.get<std::string>())
                               : item.is_number() ? item.dump()
                                                  : std::string();
      if (!line.empty()) highlights.push_back(line);
    }

  std::string changelog = text_member(remote, "changelog_url");
  if (changelog.empty()) changelog = CHANGELOG_URL;

  Json previous = nullptr;
  if (const auto it = remote.find("previous"); it != remote.end() && it->is_object()) {
    const std::string prev_version = text_member(*it, "version");
    const std::string prev_url = text_member(*it, "download_url");
    if (!prev_version.empty() && !prev_url.empty()) {
      previous = Json{{"version", prev_version}, {"download_url", prev_url}};
      for (const char* optional : {"title", "note"})
        if (auto value = text_member(*it, optional); !value.empty()) previous[optional] = value;
    }
  }

  return Json{
      {"version", version},       {"recommend", recommend},       {"title", title},
      {"highlights", highlights}, {"download_url", download_url}, {"changelog_url", changelog},
      {"previous", previous}};
}

Json UpdateCheck::check_for_updates(const std::optional<std::string>& installed, bool force) {
  if (!installed)
    return Json{{"current_version", nullptr},
                {"update_available", false},
                {"manifest_ok", false},
                {"manifest_error", nullptr},
                {"remote", nullptr}};
  std::optional<Json> remote;
  std::string error;
  try {
    remote = latest_manifest(force, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!remote) {
    return Json{{"current_version", *installed},
                {"update_available", false},
                {"manifest_ok", false},
                {"manifest_error", error.empty() ? Json(nullptr) : Json(error)},
                {"remote", nullptr}};
  }
  const bool newer = is_version_newer((*remote)["version"].get<std::string>(), *installed);
  return Json{{"current_version", *installed},
              {"update_available", newer},
              {"manifest_ok", true},
              {"manifest_error", nullptr},
              {"remote", *remote}};
}

std::optional<Json> UpdateCheck::latest_manifest(bool force, std::string& error) {
  if (!force) {
    std::lock_guard lock(mutex_);
    if (cached_ && std::chrono::steady_clock::now() < expires_) return cached_;
  }
  // The lock is not held while fetching: a slow service must not queue every other check.
  const std::optional<Json> fetched = fetch_manifest(error);
  if (!fetched) return std::nullopt;
  auto normalised = normalise_manifest(*fetched);
  if (!normalised) {
    error = MISSING_FIELDS;
    logging::get("video_maker.update")->warn("{}", MISSING_FIELDS);
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  cached_ = normalised;
  expires_ = std::chrono::steady_clock::now() + CACHE_LIFETIME;
  return normalised;
}

std::optional<Json> UpdateCheck::fetch_manifest(std::string& error) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  http::Request request;
  request.url = manifest_request_url(now);
  request.headers = {{"User-Agent", "Tellvane/update-check"}};
  request.timeout_seconds = 10;
  request.connect_timeout_seconds = 10;

  std::vector<std::string> failures;
  for (const Attempt& attempt : ATTEMPTS) {
    request.max_redirects = attempt.max_redirects;
    try {
      const http::Response response = http::perform(request);
      if (response.status < 200 || response.status >= 300) {
        failures.push_back(std::string(attempt.name) + ": HTTP " + std::to_string(response.status));
        continue;
      }
      Json body = Json::parse(without_bom(response.body), nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        failures.push_back(std::string(attempt.name) + ": JSON 解析失败");
        continue;
      }
      return body;
    } catch (const http::TransportError& e) {
      failures.push_back(std::string(attempt.name) + ": " + e.cause());
    } catch (const std::exception& e) {
      failures.push_back(std::string(attempt.name) + ": " + e.what());
    }
  }
  error = failures.empty() ? "未知错误" : text::join(failures, "; ");
  logging::get("video_maker.update")->info("拉取更新清单失败（已忽略，不影响主流程）：{}", error);
  return std::nullopt;
}

} // namespace tellvane::workbench
