// libFuzzer target for the binary frames the speech services send: a frame either decodes or is
// refused with ProtocolError, and a decoded frame survives encoding and decoding unchanged.

#include "fuzz_support.h"
#include "speech/protocol/message.h"
#include "support/text.h"

namespace {

using tellvane::fuzz::check;
using tellvane::speech::protocol::Message;
using tellvane::speech::protocol::ProtocolError;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = tellvane::fuzz::as_text(data, size);
  check(tellvane::text::is_valid_utf8(tellvane::speech::protocol::payload_text(bytes)));

  Message message;
  try {
    message = Message::from_bytes(bytes);
  } catch (const ProtocolError&) {
    return 0;
  }
  // Every log line about a frame goes through this.
  check(tellvane::text::is_valid_utf8(message.to_string()));
  check(message.session_id.size() + message.connect_id.size() + message.payload.size() <= size);

  const std::string encoded = message.marshal();
  check(Message::from_bytes(encoded) == message);
  // An encoded record is already in its shortest form.
  check(Message::from_bytes(encoded).marshal() == encoded);
  return 0;
}
