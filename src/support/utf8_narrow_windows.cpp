// UTF-8 as the narrow encoding of the C runtime's multibyte conversions.
//
// Every text of ours is UTF-8, and std::filesystem::path built from a std::string (or from
// "模板文件") turns it into the UTF-16 of Windows through mbrtowc. The runtime's own mbrtowc
// decodes the locale's code page, which in the "C" locale maps each byte to one UTF-16 unit: every
// Chinese file name would come out garbled, and no locale of the old C runtime is UTF-8. These
// definitions take the place of the runtime's (the build asks the linker for them first), so paths
// and the C library agree with the rest of the program. Bytes that are not UTF-8 become U+FFFD, one
// byte each, so a damaged name still reaches the call it was for, as in utf16::from_utf8.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

// The state between the two halves of a character beyond the Basic Multilingual Plane: UTF-16
// needs two units for it and mbrtowc hands out one per call. The first call takes the lead byte
// and gives the high surrogate; the second takes the three continuation bytes and gives the low
// one, which the state keeps meanwhile.
constexpr int LOW_SURROGATE_PENDING = 0x10000;

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0; // 0: more bytes are needed
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// One character from at most n bytes. Malformed input decodes as U+FFFD of length 1.
Decoded decode(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {REPLACEMENT, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n) return {0, 0};
    if (!is_continuation(s[i])) return {REPLACEMENT, 1};
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {REPLACEMENT, 1};
  return {cp, length};
}

std::size_t convert(wchar_t* out, const char* s, std::size_t n, std::mbstate_t* state) {
  if (s == nullptr) {
    *state = 0;
    return 0;
  }
  if (n == 0) return static_cast<std::size_t>(-2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  if (*state & LOW_SURROGATE_PENDING) {
    // The three continuation bytes of the character whose high half went out last time; they
    // were checked then.
    if (n < 3) return static_cast<std::size_t>(-2);
    if (out) *out = static_cast<wchar_t>(*state & 0xFFFF);
    *state = 0;
    return 3;
  }
  const Decoded d = decode(bytes, n);
  if (d.length == 0) return static_cast<std::size_t>(-2);
  if (d.code_point == 0) {
    if (out) *out = 0;
    return 0;
  }
  if (d.code_point < 0x10000) {
    if (out) *out = static_cast<wchar_t>(d.code_point);
    return d.length;
  }
  const char32_t offset = d.code_point - 0x10000;
  if (out) *out = static_cast<wchar_t>(0xD800 + (offset >> 10));
  *state = LOW_SURROGATE_PENDING | static_cast<int>(0xDC00 + (offset & 0x3FF));
  return 1;
}

} // namespace

extern "C" {

std::size_t mbrtowc(wchar_t* out, const char* s, std::size_t n, std::mbstate_t* state) {
  static std::mbstate_t own = 0;
  return convert(out, s, n, state ? state : &own);
}

std::size_t mbrlen(const char* s, std::size_t n, std::mbstate_t* state) {
  static std::mbstate_t own = 0;
  return convert(nullptr, s, n, state ? state : &own);
}

std::size_t mbsrtowcs(wchar_t* out, const char** source, std::size_t capacity,
                      std::mbstate_t* state) {
  static std::mbstate_t own = 0;
  if (!state) state = &own;
  std::size_t written = 0;
  const char* s = *source;
  while (!out || written < capacity) {
    wchar_t unit = 0;
    const std::size_t taken = convert(&unit, s, 4, state);
    if (taken == static_cast<std::size_t>(-2)) {
      // Only a terminating zero inside a character gets here; the character is cut short.
      errno = EILSEQ;
      return static_cast<std::size_t>(-1);
    }
    if (out) out[written] = unit;
    if (taken == 0) {
      if (out) *source = nullptr;
      return written;
    }
    ++written;
    s += taken;
  }
  *source = s;
  return written;
}

} // extern "C"
