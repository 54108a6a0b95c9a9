// libFuzzer target for `.env`: the process loader and the settings page's editor read the same
// file the user edits by hand. The input is the file, then after a NUL the value the page saves.

#include "fuzz_support.h"
#include "storage/dotenv.h"
#include "storage/env_store.h"
#include "support/files.h"
#include "support/text.h"

#include <algorithm>

namespace {

namespace text = tellvane::text;
using tellvane::fuzz::check;

// What the page accepts as a value: anything that stays on its own line.
bool writable(std::string_view value) {
  return !text::is_blank(value) && std::none_of(value.begin(), value.end(), [](char c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
  });
}

// The value the process ends up with: the loader sets every entry in order, so the last wins.
std::optional<std::string> loaded_value(std::string_view content, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& [k, v] : tellvane::dotenv::parse(content))
    if (k == key) value = v;
  return value;
}

// A setting the file already mentions, so that saving replaces lines rather than only appending.
std::string key_to_save(std::string_view content, std::string_view value) {
  const auto& keys = tellvane::env_store::SECRET_KEYS;
  for (const auto& key : keys)
    if (content.find(key) != std::string_view::npos) return key;
  return keys[value.size() % keys.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tellvane::fuzz::split_parts(tellvane::fuzz::as_text(data, size), 2);
  const std::string_view content = parts[0];

  for (const auto& [key, value] : tellvane::dotenv::parse(content)) {
    check(!key.empty() && text::strip(key) == key);
    check(key.find('=') == std::string::npos);
  }
  for (const auto& [key, value] : tellvane::env_store::parse_env_values(content)) {
    check(!key.empty() && text::strip(key) == key);
    check(key.find('=') == std::string::npos);
  }

  // Saving one setting from the page: the process must load exactly what was typed, and every
  // other setting must keep the value the page showed before.
  const std::string key = key_to_save(content, parts[1]);
  const auto env_path = tellvane::fuzz::scratch_dir() / ".env";
  tellvane::fuzz::write_input(env_path, content);
  const auto before = tellvane::env_store::parse_env_values(content);
  const bool written = tellvane::env_store::write_env_updates(
      env_path, tellvane::Json{{key, std::string(parts[1])}});
  const std::string typed = text::strip(parts[1]);
  check(written == writable(typed));
  if (!written) return 0;

  const auto after_text = tellvane::files::read_text(env_path);
  check(after_text.has_value());
  check(loaded_value(*after_text, key) == typed);
  const auto after = tellvane::env_store::parse_env_values(*after_text);
  if (typed.find_first_of("\"'") == std::string::npos) check(after.at(key) == typed);
  for (const auto& [k, v] : before) {
    // "export KEY" is the same setting to the loader, so saving KEY replaces it too.
    if (k == key || (k.rfind("export ", 0) == 0 && text::strip(k.substr(7)) == key)) continue;
    const auto it = after.find(k);
    check(it != after.end() && it->second == v);
  }
  return 0;
}
