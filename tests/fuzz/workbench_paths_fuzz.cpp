// libFuzzer target for the paths and headers the workbench takes from a request before it
// touches a file: the static and media file look-up, the path segments of channel and topic,
// the addresses it hands out and the byte ranges media players ask for. The input is a relative
// path, then after NULs a Range header and a path segment.

#include "fuzz_support.h"
#include "support/files.h"
#include "support/text.h"
#include "workbench/content/topic_files.h"
#include "workbench/http_util.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/static_files.h"

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace wb = tellvane::workbench;
using tellvane::fuzz::check;

// root/ holds the served files and a link that leads out of it; next to it lie a file outside
// and a folder whose name only starts like root's.
struct Tree {
  fs::path root;
  fs::path outside;
  fs::path sibling_file;
};

const Tree& tree() {
  static const Tree t = [] {
    const fs::path base = tellvane::fuzz::scratch_dir() / "paths";
    Tree made{base / "static", base / "outside.txt", base / "static-old" / "secret.txt"};
    fs::create_directories(made.root / "assets");
    fs::create_directories(made.root / "空 格");
    fs::create_directories(made.sibling_file.parent_path());
    tellvane::files::write_atomic(made.root / "index.html", "<html></html>");
    tellvane::files::write_atomic(made.root / "assets" / "app.js", "1");
    tellvane::files::write_atomic(made.root / "空 格" / "图.png", "png");
    tellvane::files::write_atomic(made.outside, "outside");
    tellvane::files::write_atomic(made.sibling_file, "secret");
    fs::create_symlink(made.outside, made.root / "leak.txt");
    fs::create_directory_symlink(made.sibling_file.parent_path(), made.root / "old");
    return made;
  }();
  return t;
}

bool starts_with_path(const fs::path& base, const fs::path& path) {
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

void check_confined(std::string_view relative) {
  const auto& t = tree();
  const auto found = wb::confined_file(t.root, relative);
  if (!found) return;
  check(fs::is_regular_file(*found));
  check(starts_with_path(fs::canonical(t.root), *found));
  check(*found != fs::canonical(t.outside) && *found != fs::canonical(t.sibling_file));
  check(wb::lies_within(t.root, *found));
}

void check_range(std::string_view header) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                                   std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    const auto range = wb::resolve_range(header, size);
    if (range.kind != wb::RangeRequest::Kind::partial) continue;
    check(range.length >= 1 && range.first < size);
    check(range.length <= size - range.first);
  }
}

bool unsafe(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
         s.find("..") != std::string_view::npos;
}

void check_segment(const std::string& value) {
  try {
    const std::string key = wb::safe_template_key(value);
    check(!key.empty() && !unsafe(key) && key == tellvane::text::strip(value));
  } catch (const wb::HttpError& e) {
    check(e.kind() == tellvane::ErrorKind::invalid);
  }
  try {
    check(wb::safe_existing_path_segment(value, "topic_name") == value);
    check(!value.empty() && !unsafe(value));
  } catch (const wb::HttpError& e) {
    check(e.kind() == tellvane::ErrorKind::invalid);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte but the unreserved ones escaped, and the escapes decode back to the text.
void check_encoded(std::string_view raw) {
  const std::string encoded = wb::percent_encode(raw);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      check(i + 2 < encoded.size());
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      check(high >= 0 && low >= 0);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    check(unreserved);
    decoded += c;
  }
  check(decoded == raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tellvane::fuzz::split_parts(tellvane::fuzz::as_text(data, size), 3);
  check_confined(parts[0]);
  check_range(parts[1]);
  check_segment(std::string(parts[2]));
  check_encoded(parts[2]);

  // A media address: one path segment per part, nothing a browser would read as a query or a
  // fragment before the version.
  const std::string url = wb::media_url(parts[2], parts[2], parts[0], 42);
  check(url.rfind("/media/", 0) == 0);
  check(url.find('?') == url.size() - 5);
  check(url.find('#') == std::string::npos && url.find(' ') == std::string::npos);
  return 0;
}
