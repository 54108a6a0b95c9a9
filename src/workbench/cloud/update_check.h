#pragma once

// Whether a newer installer is out: the installed version, the maker's release manifest (fetched
// with a short time limit, normalised and kept for five minutes) and the comparison of the two.
// Nothing here needs the HTTP server; the route only turns the result into an answer.

#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellvane::workbench {

// VERSION beside a packaged program, installer/VERSION in the source tree of a development run.
std::filesystem::path installed_version_file();
// The trimmed version in `file` (a leading byte-order mark ignored); nothing when the file is
// missing or empty or holds the development placeholder "0.0.0-dev".
std::optional<std::string> read_installed_version(const std::filesystem::path& file);

// "mac" or "windows" from VIDEO_MAKER_UPDATE_PLATFORM; otherwise the system this runs on, which
// is "linux" here: no installer exists for it, and offering another system's would be wrong.
std::string client_platform();

// `url` with `params` added to its query: existing parameters of other names stay (empty values
// too), the new ones follow them, and the whole query is re-encoded in the form encoding.
std::string with_query_params(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& params);
// The address one fetch asks: the configured one as it is, or the built-in one with the client
// platform; either way with "_" = `unix_seconds` so that no cache on the way answers a stale copy.
std::string manifest_request_url(std::int64_t unix_seconds);

// Each "."-separated piece as an integer (spaces and a sign allowed), any other piece as 0.
std::vector<long long> parse_version(std::string_view version);
// Lexicographic on the pieces; a proper prefix is the smaller one (1.2.0 is newer than 1.2).
bool is_version_newer(std::string_view remote, std::string_view local);

// The manifest as the browser receives it; nothing when "version", "title" or "download_url"
// is missing or blank.
std::optional<Json> normalise_manifest(const Json& remote);

class UpdateCheck {
public:
  static constexpr std::chrono::seconds CACHE_LIFETIME{300};

  // {"current_version", "update_available", "manifest_ok", "manifest_error", "remote"}. Never
  // throws: every failure ends in "manifest_ok": false with its text. Without an installed
  // version nothing is fetched.
  Json check_for_updates(const std::optional<std::string>& installed, bool force);

private:
  // The normalised manifest, from the cache unless forced or expired; nothing on failure, with
  // the reason in `error`. The error belongs to this call rather than to the object, so that a
  // concurrent check that succeeds cannot clear it before it is answered.
  std::optional<Json> latest_manifest(bool force, std::string& error);
  std::optional<Json> fetch_manifest(std::string& error);

  std::mutex mutex_;
  std::optional<Json> cached_;
  std::chrono::steady_clock::time_point expires_;
};

} // namespace tellvane::workbench
