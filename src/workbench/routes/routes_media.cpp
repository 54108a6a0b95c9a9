#include "storage/project_file.h"
#include "storage/release_assets.h"
#include "storage/topic_folders.h"
#include "support/console.h"
#include "support/error.h"
#include "support/native_file.h"
#include "support/text.h"
#include "support/write_errors.h"
#include "workbench/content/topic_files.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"
#include "workbench/static_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// Uploads reach the disk in pieces of this size, however the network delivers them.
constexpr std::size_t UPLOAD_CHUNK_BYTES = 1048576;
// Media go out in pieces of this size; the whole file is never in memory.
constexpr std::size_t MEDIA_CHUNK_BYTES = 256 * 1024;
constexpr std::size_t MAX_FORM_FIELD_BYTES = 1024;

constexpr std::array<std::string_view, 4> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};

struct SingleSlot {
  std::string_view slot;
  std::string_view file;   // under the topic folder
  std::string_view mirror; // "" when none
  std::string_view marker; // user-asset marker name, "" when none
};

constexpr std::array<SingleSlot, 4> SINGLE_SLOTS = {{
    {"s_00", "images/s_00.png", "发布/16比9横屏封面.png", storage::COVER_LANDSCAPE_16X9},
    {"l", "发布/4比3横屏封面.png", "", storage::COVER_LANDSCAPE_4X3},
    {"p", "发布/3比4竖屏封面.png", "", storage::COVER_PORTRAIT_3X4},
    {"bgm", "bgm.mp3", "", ""},
}};

const SingleSlot* single_slot(std::string_view slot) {
  for (const auto& entry : SINGLE_SLOTS)
    if (entry.slot == slot) return &entry;
  return nullptr;
}

// The folder a slot's files end up in, for placing their temporary files beside them.
fs::path slot_folder(const fs::path& root, std::string_view slot) {
  if (slot == "images") return root / "images";
  if (const auto* single = single_slot(slot)) return (root / single->file).parent_path();
  return root;
}

// The last component of a client-side file name, whichever separator the client's system uses;
// "" when there is none a file could be saved under.
std::string client_file_name(const std::string& client_name) {
  const auto cut = client_name.find_last_of("/\\");
  std::string name = cut == std::string::npos ? client_name : client_name.substr(cut + 1);
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

// The lower-case extension, "" for names like ".png" that are all extension.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : text::ascii_lower(name.substr(dot));
}

// An uploaded file as it arrives: written under a hidden name in the folder of its destination
// and renamed over the destination only once the whole request has arrived and passed its
// checks, so a broken upload never replaces a good file. Removed unless committed.
class IncomingFile {
public:
  explicit IncomingFile(const fs::path& folder) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
      path_ = folder / (".upload-" + std::to_string(rng()) + ".part");
      file_ = files::NativeFile::open(path_, files::NativeFile::Mode::create_new);
      if (!file_ && errno != EEXIST) break;
    }
    if (!file_) fail(errno);
    buffer_.reserve(UPLOAD_CHUNK_BYTES);
  }
  ~IncomingFile() {
    file_.reset();
    std::error_code ignored;
    if (!committed_) fs::remove(path_, ignored);
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t take = std::min(size, UPLOAD_CHUNK_BYTES - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      size -= take;
      if (buffer_.size() == UPLOAD_CHUNK_BYTES) flush();
    }
  }
  // Everything on disk and the file closed.
  void finish() {
    if (!file_) return;
    flush();
    const bool closed = file_->close();
    const int err = errno;
    file_.reset();
    if (!closed) fail(err);
  }
  void commit_to(const fs::path& target) {
    finish();
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) fail(ec.value(), target);
    committed_ = true;
  }

private:
  void flush() {
    if (!file_->write_all(std::string_view(buffer_.data(), buffer_.size()))) fail(errno);
    buffer_.clear();
  }
  [[noreturn]] void fail(int err, const fs::path& target = {}) const {
    throw files::write_error("写入上传文件失败：", target.empty() ? path_ : target, err);
  }

  fs::path path_;
  std::optional<files::NativeFile> file_;
  bool committed_ = false;
  std::vector<char> buffer_;
};

struct ReceivedFile {
  std::string client_name;
  std::unique_ptr<IncomingFile> data; // none for a file sent without a name
};

struct ReceivedForm {
  std::vector<ReceivedFile> files;
  bool has_files_field = false;
  std::optional<std::string> slot;
};

// Reads the multipart body as it arrives: every "files" part straight into a temporary file,
// the "slot" field into memory, anything else skipped. Callbacks of the server library must not
// throw, so a failure inside them is kept and rethrown once reading has stopped.
ReceivedForm receive_form(RouteCall& call, const fs::path& root) {
  ReceivedForm form;
  enum class Part { none, file, slot, ignored } part = Part::none;
  std::string field;
  std::exception_ptr failure;
  auto end_part = [&] {
    if (part == Part::file && form.files.back().data) form.files.back().data->finish();
    if (part == Part::slot) form.slot = field;
    part = Part::none;
  };
  const bool read = (*call.reader)(
      [&](const httplib::MultipartFormData& header) {
        try {
          end_part();
          if (header.name == "files") {
            form.has_files_field = true;
            ReceivedFile file{header.filename, nullptr};
            if (!client_file_name(header.filename).empty()) {
              fs::path folder = slot_folder(root, form.slot.value_or("images"));
              std::error_code ec;
              fs::create_directories(folder, ec);
              if (!lies_within(root, folder)) folder = root;
              file.data = std::make_unique<IncomingFile>(folder);
            }
            form.files.push_back(std::move(file));
            part = Part::file;
          } else if (header.name == "slot") {
            field.clear();
            part = Part::slot;
          } else {
            part = Part::ignored;
          }
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      },
      [&](const char* data, std::size_t size) {
        try {
          if (part == Part::file && form.files.back().data)
            form.files.back().data->write(data, size);
          if (part == Part::slot) {
            field.append(data, size);
            if (field.size() > MAX_FORM_FIELD_BYTES)
              throw HttpError(ErrorKind::invalid, "slot is too long");
          }
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      });
  if (!read || failure) {
    // Whatever is left of the body is still on the connection.
    call.res.set_header("Connection", "close");
    if (failure) std::rethrow_exception(failure);
    if (call.res.status == 413) throw HttpError(ErrorKind::too_large, "request body too large");
    throw HttpError(ErrorKind::invalid, "invalid multipart body");
  }
  end_part();
  return form;
}

HttpError files_missing() {
  return HttpError(ErrorKind::validation, Json::array({Json{{"type", "missing"},
                                                            {"loc", Json::array({"body", "files"})},
                                                            {"msg", "Field required"}}}));
}

Json save_images(ReceivedForm& form, const fs::path& root) {
  const fs::path folder = root / "images";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!lies_within(root, folder))
    throw HttpError(ErrorKind::invalid, "upload target escapes project directory");
  Json saved = Json::array();
  for (auto& file : form.files) {
    if (!file.data) continue; // sent without a name
    const std::string name = client_file_name(file.client_name);
    file.data->commit_to(folder / name);
    saved.push_back(name);
  }
  return Json{{"saved", saved}, {"slot", "images"}};
}

Json save_single(ReceivedForm& form, const fs::path& root, const std::string& slot) {
  const SingleSlot* target = single_slot(slot);
  if (!target) throw HttpError(ErrorKind::invalid, "unknown slot: " + slot);
  ReceivedFile& file = form.files.front();
  const std::string name = client_file_name(file.client_name);
  if (name.empty() || !file.data) throw HttpError(ErrorKind::invalid, "missing filename");
  const std::string ext = extension_of(name);
  if (slot == "bgm") {
    if (ext != ".mp3") throw HttpError(ErrorKind::invalid, "slot=bgm 仅接受 .mp3 文件");
  } else if (std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), ext) ==
             IMAGE_EXTENSIONS.end()) {
    std::vector<std::string> sorted(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end());
    std::sort(sorted.begin(), sorted.end());
    throw HttpError(ErrorKind::invalid,
                    "slot=" + slot + " 仅接受图片（" + text::join(sorted, ", ") + "）");
  }

  const fs::path destination = root / target->file;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  fs::create_directories(root / storage::RELEASE_DIR_NAME, ec);
  if (!lies_within(root, destination.parent_path()))
    throw HttpError(ErrorKind::invalid, "upload target escapes project directory");
  file.data->commit_to(destination);

  Json saved = Json::array({destination.filename().string()});
  if (!target->mirror.empty()) {
    const fs::path mirror = root / target->mirror;
    try {
      storage::mirror_png_with_prompt_sidecar(destination, mirror);
      saved.push_back(mirror.filename().string());
    } catch (const std::exception& e) {
      console::print(std::string("[upload] s_00 镜像到 发布/16比9横屏封面.png 失败: ") + e.what());
    }
  }
  // The cover step keeps what the user uploaded instead of generating it again.
  if (!target->marker.empty())
    storage::mark_user_asset(root / storage::RELEASE_DIR_NAME, target->marker);
  return Json{{"saved", saved}, {"slot", slot}, {"original", file.client_name}};
}

enum class Placement { outside, root, inside };

// Where `target` lies relative to `base`; both are compared component by component, a trailing
// separator ignored.
Placement placement(const fs::path& base, const fs::path& target) {
  std::vector<fs::path> b, t;
  for (const auto& part : base)
    if (!part.empty()) b.push_back(part);
  for (const auto& part : target)
    if (!part.empty()) t.push_back(part);
  if (t.size() < b.size() || !std::equal(b.begin(), b.end(), t.begin())) return Placement::outside;
  return t.size() == b.size() ? Placement::root : Placement::inside;
}

// The file a delete request names inside the topic folder, with symlinks resolved, so that a
// link cannot lead the deletion out of the folder.
fs::path file_to_delete(const fs::path& root, const std::string& relative) {
  if (relative.empty() || relative == "." || relative == "..")
    throw HttpError(ErrorKind::invalid, "relative_path is required");
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (relative.find('\0') != std::string::npos)
    throw HttpError(ErrorKind::invalid, "relative_path escapes project directory");
  const fs::path target = fs::weakly_canonical(base / relative, ec);
  switch (ec ? Placement::outside : placement(base, target)) {
  case Placement::outside:
    throw HttpError(ErrorKind::invalid, "relative_path escapes project directory");
  case Placement::root:
    throw HttpError(ErrorKind::invalid, "cannot delete project root");
  case Placement::inside:
    break;
  }
  if (!fs::is_regular_file(target, ec))
    throw HttpError(ErrorKind::not_found, "file not found: " + relative);
  if (target.filename() == storage::PROJECT_MANIFEST_NAME)
    throw HttpError(ErrorKind::invalid, "protected file");
  return target;
}

// Deletes checked files; a cover deleted from the release folder is no longer the user's, so
// the cover step may generate it again.
void delete_checked(const fs::path& root, const std::vector<fs::path>& targets) {
  std::error_code ec;
  const fs::path release =
      fs::weakly_canonical(fs::absolute(root, ec) / storage::RELEASE_DIR_NAME, ec);
  for (const auto& target : targets) {
    if (!fs::remove(target, ec) && ec)
      throw Error(ErrorKind::internal, "无法删除 " + target.string() + "：" + ec.message());
    if (target.parent_path() == release)
      storage::clear_user_asset(release, target.filename().string());
  }
}

void refuse_while_producing(AppState& state, std::int64_t project_id) {
  if (state.db.has_active_job(project_id))
    throw HttpError(ErrorKind::conflict, "project has an active job, please wait");
}

std::string content_disposition(const char* type, const std::string& name) {
  const std::string encoded = percent_encode(name);
  if (encoded == name) return std::string(type) + "; filename=\"" + name + "\"";
  return std::string(type) + "; filename*=UTF-8''" + encoded;
}

} // namespace

void upload_files(RouteCall& call) {
  Json project;
  try {
    call.state.migration.guard_not_migrating();
    project = project_or_404(call.state, call.int_param("project_id"));
  } catch (...) {
    discard_body(call.req, *call.reader);
    throw;
  }
  // A request without a length has no body (the server would wait for one until the socket
  // times out); one that is not a form has no files.
  if (!call.req.has_header("Content-Length") || !call.req.is_multipart_form_data()) {
    discard_body(call.req, *call.reader);
    throw files_missing();
  }
  const fs::path root = topic_root(call.state, project);
  ReceivedForm form = receive_form(call, root);
  if (!form.has_files_field) throw files_missing();
  const std::string slot = form.slot.value_or("images");
  send_json(call.res, 200,
            slot == "images" ? save_images(form, root) : save_single(form, root, slot));
}

void list_files(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  send_json(call.res, 200,
            list_topic_files(topic_root(call.state, project),
                             project.at("template").get<std::string>(),
                             project.at("topic_name").get<std::string>()));
}

void delete_files(RouteCall& call) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (auto& path : required_string_list_field(json_body(call.body), "relative_paths"))
    if (seen.insert(path).second) paths.push_back(std::move(path));
  if (paths.empty()) throw HttpError(ErrorKind::invalid, "relative_paths is required");
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  refuse_while_producing(call.state, project.at("id").get<std::int64_t>());
  const fs::path root = topic_root(call.state, project);
  // Every path is checked before anything is deleted: one bad path deletes nothing.
  std::vector<fs::path> targets;
  for (const auto& path : paths)
    targets.push_back(file_to_delete(root, path));
  delete_checked(root, targets);
  send_json(call.res, 200, Json{{"ok", true}, {"deleted", paths}});
}

void delete_file(RouteCall& call) {
  const std::string relative = required_query(call.req, "relative_path");
  if (relative.empty() || relative == "." || relative == "..")
    throw HttpError(ErrorKind::invalid, "relative_path is required");
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  refuse_while_producing(call.state, project.at("id").get<std::int64_t>());
  const fs::path root = topic_root(call.state, project);
  delete_checked(root, {file_to_delete(root, relative)});
  send_json(call.res, 200, Json{{"ok", true}, {"relative_path", relative}});
}

void serve_media(RouteCall& call) {
  // The server library has already read any Range header into the request, and its own
  // handling of ranges would cut this answer a second time (and mishandles ranges past the end
  // of streamed content): this route answers ranges itself.
  const_cast<httplib::Request&>(call.req).ranges.clear();
  const std::string channel = safe_template_key(call.param("template_key"));
  const std::string topic = safe_existing_path_segment(call.param("topic_name"), "topic_name");
  const bool download = int_query(call.req, "download", 0) != 0;
  auto file = confined_file(call.state.paths.products_dir / channel / topic, call.param("path"));
  if (!file) throw HttpError(ErrorKind::not_found, reason_phrase(404));
  auto native = files::NativeFile::open(*file, files::NativeFile::Mode::read);
  if (!native) throw HttpError(ErrorKind::not_found, reason_phrase(404));
  const auto status = native->status();
  if (!status || !status->regular) throw HttpError(ErrorKind::not_found, reason_phrase(404));
  auto opened = std::make_shared<files::NativeFile>(std::move(*native));
  const std::uint64_t size = status->size;
  const std::string last_modified = http_date(status->modified_ns / 1'000'000'000);

  auto& res = call.res;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Last-Modified", last_modified);
  res.set_header("X-Content-Type-Options", "nosniff");
  // Topic files come from the user and from model output; an HTML or SVG file opened from
  // here must not run scripts with the workbench's own origin.
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("Content-Disposition", content_disposition(download ? "attachment" : "inline",
                                                            file->filename().string()));

  RangeRequest range;
  const std::string if_range = call.req.get_header_value("If-Range");
  if (if_range.empty() || if_range == last_modified)
    range = resolve_range(call.req.get_header_value("Range"), size);
  if (range.kind == RangeRequest::Kind::unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return send_error(res, 416, reason_phrase(416));
  }
  std::uint64_t first = 0, length = size;
  res.status = 200;
  if (range.kind == RangeRequest::Kind::partial) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(first + length - 1) + "/" +
                                        std::to_string(size));
  }
  const std::string type = content_type_for(*file);
  if (length == 0) return res.set_content("", type);
  res.set_content_provider(
      length, type,
      [opened, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(length, MEDIA_CHUNK_BYTES));
        const std::int64_t n = opened->read_at(first + offset, buffer.data(), buffer.size());
        // A file cut short while it is sent ends the answer; the client sees it incomplete.
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      });
}

} // namespace tellvane::workbench
