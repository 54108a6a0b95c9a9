#include "support/websocket.h"

#include "support/text.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace tellvane::ws {

WebSocketHandshakeRefused::WebSocketHandshakeRefused(int status, std::string body)
    : WebSocketError(fmt::format("server rejected WebSocket connection: HTTP {}", status)),
      status_(status), body_(std::move(body)) {}

namespace {

// Dotted-quad IPv4 as inet_pton reads it: four decimal parts of 0–255 without leading zeros.
// The resolver's looser forms ("127.1", octal parts) are names here, and names other than
// localhost never count as this machine.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits per part, which also keeps value from overflowing: "1234.0.0.1" stops
    // after 123, then fails because the next character is not a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A part needs a digit, at most 255 and no leading zero: "0" passes, "01" and "256" fail.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    // After the fourth part no dot is looked for; the check below rejects anything left over, such
    // as the ".5" of "1.2.3.4.5".
    if (part == 4) break;
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: up to eight groups of 1–4 hex digits, one "::" for a run of zero groups,
// and an IPv4 dotted quad in place of the last two groups. A zone ("%eth0") is not accepted.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;
  std::size_t pos = 0;
  // A leading "::" opens the zero run before any group; a lone leading colon is malformed.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    pos = 2;
  } else if (!text.empty() && text.front() == ':') {
    return std::nullopt;
  }
  while (pos < text.size()) {
    if (count == 8) return std::nullopt;
    const std::size_t end = text.find(':', pos);
    const std::string_view part =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.find('.') != std::string_view::npos) {
      // The embedded IPv4 address ends the text and fills two groups.
      if (end != std::string_view::npos || count > 6) return std::nullopt;
      const auto v4 = parse_ipv4(part);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      pos = text.size();
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      const int digit = hex_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else if (text.substr(end, 2) == "::") {
      if (gap) return std::nullopt;
      gap = count;
      pos = end + 2;
    } else {
      pos = end + 1;
      if (pos == text.size()) return std::nullopt; // a single trailing colon
    }
  }
  // A gap stands for at least one zero group, so seven written groups is the most; without one all
  // eight must be written.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap) {
    // The groups after the gap move to the end: "fe80::1" has groups fe80 and 1 with gap 1 and
    // tail 1, giving full[0] = 0xfe80, full[7] = 1 and zeros between.
    const std::size_t tail = count - *gap;
    for (std::size_t i = 0; i < *gap; ++i)
      full[i] = groups[i];
    for (std::size_t i = 0; i < tail; ++i)
      full[8 - tail + i] = groups[*gap + i];
  } else {
    full = groups;
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return out;
}

} // namespace

bool is_loopback_host(std::string_view host) {
  if (text::iequals_ascii(host, "localhost")) return true;
  if (const auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (const auto v6 = parse_ipv6(host)) {
    // Only ::1: an IPv4-mapped 127.x address is loopback to some stacks and not to others.
    constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == loopback;
  }
  return false;
}

WebSocketUrl parse_websocket_url(std::string_view url) {
  const std::string trimmed = text::strip(url);
  std::string_view rest = trimmed;
  WebSocketUrl out;
  const std::string lower = text::ascii_lower(trimmed);
  if (lower.rfind("wss://", 0) == 0) {
    out.secure = true;
    rest.remove_prefix(6);
  } else if (lower.rfind("ws://", 0) == 0) {
    out.secure = false;
    rest.remove_prefix(5);
  } else {
    throw Error(ErrorKind::invalid,
                fmt::format("不是 WebSocket 地址（应以 wss:// 开头）：{}", trimmed));
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // An '@' means user information, which is refused rather than parsed.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    throw Error(ErrorKind::invalid, fmt::format("WebSocket 地址缺少主机名：{}", trimmed));

  std::string_view port;
  // A bracketed host is IPv6: "[::1]:8080" gives host "::1" and port "8080"; anything but a colon
  // after ']' is refused.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      throw Error(ErrorKind::invalid, fmt::format("WebSocket 地址的 IPv6 主机不完整：{}", trimmed));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        throw Error(ErrorKind::invalid, fmt::format("WebSocket 地址的端口无效：{}", trimmed));
      port = after.substr(1);
    }
  } else {
    // The last colon splits host from port; without one the whole authority is the host.
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty())
    throw Error(ErrorKind::invalid, fmt::format("WebSocket 地址缺少主机名：{}", trimmed));
  // The port must be decimal digits only; an empty port, as in "host:", takes the scheme's default
  // below.
  if (!port.empty()) {
    for (char c : port)
      if (c < '0' || c > '9')
        throw Error(ErrorKind::invalid, fmt::format("WebSocket 地址的端口无效：{}", trimmed));
    out.port = std::string(port);
  } else {
    out.port = out.secure ? "443" : "80";
  }
  // A fragment never goes on the wire.
  const std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  // A target that starts with a query gets a root path: "?a=1" becomes "/?a=1", and no target at
  // all becomes "/".
  out.target = target.empty()
                   ? "/"
                   : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

std::unique_ptr<WebSocket> WebSocket::connect(std::string_view url_text,
                                              const WebSocketOptions& options) {
  const WebSocketUrl url = parse_websocket_url(url_text);
  if (!url.secure && !is_loopback_host(url.host))
    throw Error(ErrorKind::invalid,
                fmt::format("拒绝以明文 ws:// 连接非本机地址 {}：密钥会以明文发送，请改用 wss://",
                            url.host));
  return open(url, options);
}

} // namespace tellvane::ws
