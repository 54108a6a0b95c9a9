/*
 * Turns an article's title, lead, body Markdown, footnote and pictures into a release folder
 * holding article.html, article.md and an images/ directory of loose copies. Each picture is read
 * once by copy_image: the bytes are embedded in the HTML as base64 data URIs, while the Markdown
 * points at the loose copy in images/. Loose copies are written first, and then
 * remove_stale_copies deletes leftovers using the set of names written in this run. Body tokens
 * from tokenize_body get their image slots from place_images and are emitted to both outputs in
 * the same order.
 */
#include "articles/article_layout.h"

#include "articles/article_body.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

#include <fmt/format.h>
#include <map>
#include <set>

namespace tellvane::articles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEAD_IMAGE_NAME = "头图.png";

std::string lower_extension(const fs::path& path) {
  return text::ascii_lower(path.extension().string());
}

// Example: number 3 with source "shot.JPG" gives "插图03.jpg", because the extension is lower-cased
// and the number is zero-padded to two digits.
std::string illustration_name(int number, const fs::path& source) {
  return fmt::format("插图{:02d}{}", number, lower_extension(source));
}

// The extension loses its dot. "jpg" and "jpeg" map to "jpeg", and a file with no extension is
// labelled png. Any other extension is passed through as is, so ".webp" gives image/webp.
std::string data_uri(const fs::path& source, std::string_view bytes) {
  std::string type = lower_extension(source);
  if (!type.empty()) type.erase(0, 1);
  if (type == "jpg" || type == "jpeg")
    type = "jpeg";
  else if (type.empty())
    type = "png";
  return fmt::format("data:image/{};base64,{}", type, codec::base64_encode(bytes));
}

std::string figure_html(std::string_view uri, std::string_view alt) {
  return fmt::format(R"(<figure style="{}"><img src="{}" alt="{}" style="{}"></figure>)",
                     style::FIGURE, uri, alt, style::IMG);
}

// One image of the article: read once for both the loose copy and the embedded figure.
struct PlacedImage {
  fs::path copy;                         // in images/
  std::optional<std::string> bytes = {}; // nothing when the source cannot be read
};

// A read or write failure only prints a warning. If the read worked but the write failed, bytes
// stay set, so the figure is still embedded in the HTML.
PlacedImage copy_image(const fs::path& source, const fs::path& destination) {
  PlacedImage placed{destination, files::read_text(source)};
  try {
    if (!placed.bytes) throw Error(ErrorKind::not_found, "无法读取 " + source.string());
    files::write_atomic(destination, *placed.bytes);
  } catch (const std::exception& e) {
    console::print(fmt::format("[article] 警告：复制散图失败 {} → {}: {}", source.string(),
                               destination.string(), e.what()));
  }
  return placed;
}

// Loose copies an earlier layout left behind (more illustrations, a head image since removed)
// would be uploaded by a user who takes the whole folder as the article's pictures.
void remove_stale_copies(const fs::path& images_dir, const std::set<std::string>& written) {
  std::error_code ec;
  // An error while iterating ends the loop silently. Only regular files named 头图.png or starting
  // with 插图 are candidates, so other files in images/ survive.
  for (fs::directory_iterator it(images_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name == HEAD_IMAGE_NAME || name.starts_with("插图");
    if (!ours || written.count(name)) continue;
    std::error_code remove_ec;
    if (it->is_regular_file(remove_ec)) fs::remove(it->path(), remove_ec);
  }
}

// Each line is stripped and prefixed, and a blank line becomes a bare "> ". This keeps a
// multi-line lead inside a single Markdown blockquote.
std::vector<std::string> quoted_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : text::split_lines(text))
    out.push_back("> " + text::strip(line));
  return out;
}

} // namespace

ArticleFiles compose_article(const ArticleInput& input) {
  const fs::path images_dir = input.release_dir / "images";
  try {
    fs::create_directories(images_dir);
  } catch (const fs::filesystem_error& e) {
    throw Error(ErrorKind::internal,
                fmt::format("无法创建图文目录 {}: {}", images_dir.string(), e.code().message()));
  }

  std::error_code ec;
  // A missing or unreadable head path, or an error from the check, counts as no head image and is
  // not reported.
  const bool has_head = input.head_image && fs::is_regular_file(*input.head_image, ec);
  const int image_count = static_cast<int>(input.scene_images.size());
  // Example: three scene images plus a head image give a total of 4. The progress counter can stop
  // below that when a scene's bytes are missing or its number never appears among the tokens.
  const int total = image_count + (has_head ? 1 : 0);
  int placed = 0;
  std::set<std::string> written;

  std::optional<PlacedImage> head;
  if (has_head) {
    head = copy_image(*input.head_image, images_dir / std::string(HEAD_IMAGE_NAME));
    written.insert(std::string(HEAD_IMAGE_NAME));
    // Progress is printed even when the head copy failed, because copy_image only warns.
    console::print(fmt::format("[article] 进度 {}/{} ✓ 头图", ++placed, total));
  }
  std::map<int, PlacedImage> scenes;
  // Scenes are keyed from 1 so that they match the image numbers BodyToken carries.
  for (int n = 1; n <= image_count; ++n) {
    const fs::path& source = input.scene_images[static_cast<std::size_t>(n - 1)];
    const std::string name = illustration_name(n, source);
    scenes.emplace(n, copy_image(source, images_dir / name));
    written.insert(name);
  }
  remove_stale_copies(images_dir, written);

  const std::vector<BodyToken> tokens =
      place_images(tokenize_body(input.body_markdown), image_count);

  std::vector<std::string> html_parts;
  std::vector<std::string> markdown_blocks;
  html_parts.push_back(
      fmt::format(R"(<h1 style="{}">{}</h1>)", style::TITLE, text::escape_html(input.title)));
  if (head && head->bytes)
    html_parts.push_back(figure_html(data_uri(*input.head_image, *head->bytes), "头图"));
  if (!text::is_blank(input.lead))
    html_parts.push_back(
        fmt::format(R"(<p style="{}">{}</p>)", style::LEAD, render_inline(input.lead)));

  markdown_blocks.push_back("# " + text::strip(input.title));
  if (!text::is_blank(input.lead))
    markdown_blocks.push_back(
        text::join(quoted_lines(plain_text(render_inline(input.lead))), "\n"));
  if (has_head) markdown_blocks.push_back(fmt::format("![头图](images/{})", HEAD_IMAGE_NAME));

  for (const BodyToken& token : tokens) {
    if (token.kind != BlockKind::image) {
      html_parts.push_back(block_html(token));
      markdown_blocks.push_back(block_markdown(token));
      continue;
    }
    const auto scene = scenes.find(token.image);
    // An image number that was not copied, outside 1..image_count, produces no output. Once it is
    // found, the index token.image - 1 below is within scene_images.
    if (scene == scenes.end()) continue;
    const fs::path& source = input.scene_images[static_cast<std::size_t>(token.image - 1)];
    if (scene->second.bytes) {
      html_parts.push_back(figure_html(data_uri(source, *scene->second.bytes), "配图"));
      console::print(fmt::format("[article] 进度 {}/{} ✓ 配图 {}", ++placed, total, token.image));
    }
    // The loose copy is named even when it failed: the user can put the picture there by hand.
    markdown_blocks.push_back(
        fmt::format("![配图 {}](images/{})", token.image, scene->second.copy.filename().string()));
  }

  // The footnote paragraph is kept out of html_parts, so it is appended after all body blocks and
  // just before </article>.
  std::string foot;
  if (!text::is_blank(input.footnote)) {
    foot = fmt::format(R"(<p style="{}">{}</p>)", style::FOOTNOTE, render_inline(input.footnote));
    markdown_blocks.push_back("---");
    markdown_blocks.push_back(plain_text(render_inline(input.footnote)));
  }

  const std::string title = text::escape_html(input.title);
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += fmt::format("<title>{}</title>\n</head>\n", title);
  html += fmt::format("<body style=\"{}\">\n<article style=\"{}\">\n", style::BODY, style::ARTICLE);
  html += text::join(html_parts, "\n") + "\n";
  if (!foot.empty()) html += foot + "\n";
  html += "</article>\n</body>\n</html>\n";

  ArticleFiles out{.html = input.release_dir / "article.html",
                   .markdown = input.release_dir / "article.md",
                   .images_dir = images_dir};
  files::write_atomic(out.html, html);
  // Blocks are joined by blank lines so each one stays a separate Markdown paragraph, and the file
  // ends with a single newline.
  files::write_atomic(out.markdown, text::join(markdown_blocks, "\n\n") + "\n");

  console::print("[article] 图文已生成：article.html + article.md");
  console::print("[article] 散图副本：" + images_dir.string());
  return out;
}

} // namespace tellvane::articles
