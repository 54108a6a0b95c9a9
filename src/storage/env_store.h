#pragma once

// The editor behind the settings page: reads `.env` the way the page shows it, reports which
// settings are filled (service keys masked, never in clear), hands the browser the table of
// labels, groups, choices and help texts, and writes changed values back without disturbing
// comments, blank lines, unknown keys or their order.
//
// The process loader (dotenv.h) reads the same file with shell-like rules for the environment;
// this reader follows the page's simpler rules (trim, strip quotes, last occurrence wins), so
// the two are kept apart on purpose.

#include "support/json.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::env_store {

namespace fs = std::filesystem;

struct SecretOption {
  std::string value;
  std::string label; // the value itself when the choice has no label of its own
};

struct SecretRow {
  std::string key;
  std::string group;
  std::string label;
  bool required = false;
  bool secret = true;
  std::string default_value;
  std::vector<SecretOption> options;
  bool allow_custom = false;
  std::string widget; // "", "hidden" or "tts-voice"
  std::string description;
};

struct SecretGroup {
  std::string key;
  std::string label;
  std::string description;
};

// The settings table, in display order.
extern const std::vector<SecretRow> SECRET_METADATA;
extern const std::vector<SecretGroup> SECRET_GROUPS;
// The keys of SECRET_METADATA, in table order.
extern const std::vector<std::string> SECRET_KEYS;

bool is_secret_key(std::string_view key);

// Every setting line of a `.env` text: trimmed key before the first "=", trimmed value with
// surrounding double and then single quotes removed; the last occurrence of a key wins.
std::map<std::string, std::string> parse_env_values(std::string_view text);
// The same for a file; empty when it does not exist.
std::map<std::string, std::string> read_env_values(const fs::path& env_path);

// The table as the browser receives it (one object per row / group, in order).
Json secret_metadata();
Json secret_groups();

// Key → {"configured", "masked"} for secret rows, {"configured", "masked", "value"} otherwise.
Json secret_status(const fs::path& env_path);

// "..." plus the last four characters; "..." for one to four characters; "" for none.
std::string mask_secret(std::string_view value);

// Writes the non-blank text values of table keys into the file (trimmed, unquoted), replacing
// every line of such a key in place and appending the rest in table order. Other entries are
// ignored, and so is a value holding a line break or another control character (it could
// smuggle in a setting of its own); when nothing remains the file is not touched. The file is
// replaced atomically and kept readable by the owner only. Returns whether the file was written.
bool write_env_updates(const fs::path& env_path, const Json& updates);

} // namespace tellvane::env_store
