#include "cloudsim/speech_frames.h"

namespace cloudsim::frames {

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

class Cursor {
public:
  explicit Cursor(std::string_view data) : data_(data) {}
  std::uint32_t u32(const char* what) {
    if (data_.size() - pos_ < 4) throw FrameError(std::string("frame ends inside the ") + what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }
  std::string bytes(std::uint32_t n, const char* what) {
    if (data_.size() - pos_ < n) throw FrameError(std::string("frame ends inside the ") + what);
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) {
    if (data_.size() - pos_ < n) throw FrameError("frame ends inside the header");
    pos_ += n;
  }
  std::size_t left() const { return data_.size() - pos_; }

private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool valid_utf8_json(const std::string& payload) {
  return !Json::parse(payload, nullptr, false).is_discarded();
}

} // namespace

bool is_connection_event(std::int32_t event) {
  return event == StartConnection || event == FinishConnection || event == ConnectionStarted ||
         event == ConnectionFailed || event == ConnectionFinished;
}

ClientFrame decode_client(std::string_view bytes) {
  if (bytes.size() < 4) throw FrameError("frame shorter than its header");
  ClientFrame frame;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const auto b2 = static_cast<unsigned char>(bytes[2]);
  if ((b0 >> 4) != 1) throw FrameError("unsupported protocol version " + std::to_string(b0 >> 4));
  const std::size_t header = 4u * (b0 & 0x0F);
  if (header < 4) throw FrameError("header size 0");
  frame.type = static_cast<std::uint8_t>(b1 >> 4);
  frame.flags = static_cast<std::uint8_t>(b1 & 0x0F);
  frame.serialization = static_cast<std::uint8_t>(b2 >> 4);
  frame.compression = static_cast<std::uint8_t>(b2 & 0x0F);
  if (frame.type != kFullClientRequest && frame.type != kAudioOnlyClient)
    throw FrameError("not a client message type: " + std::to_string(frame.type));
  if (frame.compression != 0) throw FrameError("compressed frames are not accepted");

  Cursor cursor(bytes);
  cursor.skip(header);
  if (frame.flags == kPositiveSeq || frame.flags == kNegativeSeq)
    frame.sequence = static_cast<std::int32_t>(cursor.u32("sequence"));
  if (frame.flags == kWithEvent) {
    frame.event = static_cast<std::int32_t>(cursor.u32("event"));
    if (!is_connection_event(frame.event)) {
      const std::uint32_t size = cursor.u32("session id size");
      frame.session_id = cursor.bytes(size, "session id");
    }
  }
  const std::uint32_t size = cursor.u32("payload size");
  frame.payload = cursor.bytes(size, "payload");
  if (cursor.left() != 0) throw FrameError("bytes after the payload");
  return frame;
}

Json ClientFrame::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["flags"] = flags;
  out["event"] = event;
  out["session_id"] = session_id;
  out["payload_size"] = payload.size();
  if (type == kFullClientRequest && valid_utf8_json(payload)) out["payload"] = Json::parse(payload);
  return out;
}

std::string event_frame(std::uint8_t type, std::int32_t event, std::string_view id,
                        std::string_view payload, std::uint8_t serialization) {
  std::string out;
  out.push_back(0x11);
  out.push_back(static_cast<char>((type << 4) | kWithEvent));
  out.push_back(static_cast<char>(serialization << 4));
  out.push_back(0x00);
  put32(out, static_cast<std::uint32_t>(event));
  put32(out, static_cast<std::uint32_t>(id.size()));
  out.append(id);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string error_frame(std::uint32_t code, std::string_view payload) {
  std::string out;
  out.push_back(0x11);
  out.push_back(static_cast<char>((kError << 4) | kNoSeq));
  out.push_back(0x10);
  out.push_back(0x00);
  put32(out, code);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

} // namespace cloudsim::frames
