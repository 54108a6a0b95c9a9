// libFuzzer target for the update manifest the workbench fetches: the browser shows what
// normalise_manifest keeps, and version strings from it decide whether an update is offered.

#include "fuzz_support.h"
#include "support/text.h"
#include "workbench/cloud/update_check.h"

namespace {

namespace wb = tellvane::workbench;
using tellvane::fuzz::check;

void check_text_member(const tellvane::Json& object, const char* name) {
  const auto& value = object.at(name);
  check(value.is_string());
  const auto& s = value.get_ref<const std::string&>();
  check(!s.empty() && tellvane::text::strip(s) == s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tellvane::fuzz::as_text(data, size);

  // Versions compare as a strict order: never newer than itself, never both ways.
  const auto versions = tellvane::fuzz::split_parts(input, 2);
  check(!wb::is_version_newer(versions[0], versions[0]));
  check(!(wb::is_version_newer(versions[0], versions[1]) &&
          wb::is_version_newer(versions[1], versions[0])));

  const auto remote = tellvane::Json::parse(input, nullptr, false);
  if (remote.is_discarded()) return 0;
  const auto manifest = wb::normalise_manifest(remote);
  if (!manifest) return 0;
  for (const char* name : {"version", "title", "download_url", "changelog_url"})
    check_text_member(*manifest, name);
  const auto& recommend = manifest->at("recommend");
  check(recommend == "optional" || recommend == "important" || recommend == "recommended");
  for (const auto& line : manifest->at("highlights")) {
    check(line.is_string() && !line.get<std::string>().empty());
  }
  const auto& previous = manifest->at("previous");
  check(previous.is_null() || previous.is_object());
  if (previous.is_object()) {
    check_text_member(previous, "version");
    check_text_member(previous, "download_url");
  }
  (void)wb::is_version_newer(manifest->at("version").get<std::string>(), "1.0.0");
  (void)manifest->dump();
  return 0;
}
