#include "speech/asr_volcengine.h"
#include "support/files.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/routes/routes.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_AUDIO_BYTES = 268435456;
// Room for the multipart framing around the file, so that a file of exactly the limit passes the
// early look at the declared length.
constexpr std::uint64_t FORM_FRAMING_BYTES = 64 * 1024;

const char* const TOO_LARGE = "音频文件过大（上限 256MB）";

// The file name's extension in lower case, as the recording's format is judged by it: "" for a
// name without one, and for names like ".wav" or "take." that are not a stem with an extension.
std::string extension_of(const std::string& client_name) {
  const auto cut = client_name.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? client_name : client_name.substr(cut + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::ascii_lower(name.substr(dot));
}

bool accepted(const std::string& extension) {
  const auto& exts = speech::BRIEF_IMPORT_AUDIO_EXTS;
  return std::find(exts.begin(), exts.end(), extension) != exts.end();
}

std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

HttpError file_missing() {
  return HttpError(ErrorKind::validation, Json::array({Json{{"type", "missing"},
                                                            {"loc", Json::array({"body", "file"})},
                                                            {"msg", "Field required"}}}));
}

// The uploaded recording as it arrives: written straight to a private temporary file with the
// recording's extension (the recogniser judges the format by it), which goes away with this
// object whatever happens. Only the first "file" part counts; a file of an unsupported type is
// read to the end and dropped, so the browser still gets the answer.
struct Recording {
  bool sent = false;
  std::string extension;
  std::uint64_t size = 0;
  std::optional<files::TempPath> file;
  std::ofstream out;

  bool too_large() const { return size > MAX_AUDIO_BYTES; }

  void begin(const std::string& client_name) {
    sent = true;
    extension = extension_of(client_name);
    if (!accepted(extension)) return;
    file.emplace(files::TempPath::file(extension));
    out.open(file->path(), std::ios::binary | std::ios::trunc);
    if (!out) throw Error(ErrorKind::internal, "cannot open " + file->path().string());
  }
  void write(const char* data, std::size_t length) {
    size += length;
    if (!out.is_open() || too_large()) return;
    out.write(data, static_cast<std::streamsize>(length));
    if (!out) throw Error(ErrorKind::internal, "cannot write " + file->path().string());
  }
  void finish() {
    if (!out.is_open()) return;
    out.close();
    if (!out) throw Error(ErrorKind::internal, "cannot write " + file->path().string());
  }
};

void receive(RouteCall& call, Recording& recording) {
  enum class Part { none, file, ignored } part = Part::none;
  std::exception_ptr failure;
  const bool read = (*call.reader)(
      [&](const httplib::MultipartFormData& header) {
        try {
          if (part == Part::file) recording.finish();
          part = Part::ignored;
          if (header.name == "file" && !recording.sent) {
            recording.begin(header.filename);
            part = Part::file;
          }
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      },
      [&](const char* data, std::size_t size) {
        try {
          if (part == Part::file) recording.write(data, size);
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      });
  if (!read || failure) {
    call.res.set_header("Connection", "close");
    if (failure) std::rethrow_exception(failure);
    throw HttpError(ErrorKind::invalid, "invalid multipart body");
  }
  if (part == Part::file) recording.finish();
}

} // namespace

void transcribe_audio(RouteCall& call) {
  if (!call.req.has_header("Content-Length") || !call.req.is_multipart_form_data()) {
    discard_body(call.req, *call.reader);
    throw file_missing();
  }
  // A recording far beyond the limit is refused before a byte of it is read.
  if (const auto length = declared_length(call.req);
      length && *length > MAX_AUDIO_BYTES + FORM_FRAMING_BYTES) {
    call.res.set_header("Connection", "close");
    throw HttpError(ErrorKind::invalid, TOO_LARGE);
  }

  Recording recording;
  receive(call, recording);
  if (!recording.sent) throw file_missing();
  if (!accepted(recording.extension))
    throw HttpError(ErrorKind::invalid, "不支持的音频格式" + recording.extension + "，请上传 " +
                                            text::join(speech::BRIEF_IMPORT_AUDIO_EXTS, " / "));
  if (recording.size == 0) throw HttpError(ErrorKind::invalid, "上传的文件为空");
  if (recording.too_large()) throw HttpError(ErrorKind::invalid, TOO_LARGE);

  // The recogniser's failures (no keys, a refused format, the service's errors) are worded
  // for the user.
  std::string text;
  try {
    text = speech::transcribe_to_text(recording.file->path());
  } catch (const Error& e) {
    throw HttpError(ErrorKind::invalid, e.what());
  }
  if (text::is_blank(text))
    throw HttpError(ErrorKind::invalid, "识别结果为空，请换一段更清晰的录音");
  send_json(call.res, 200, Json{{"text", text}});
}

} // namespace tellvane::workbench
