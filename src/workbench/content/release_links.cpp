#include "workbench/content/release_links.h"

#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace tellvane::workbench {

namespace {

struct PlatformRule {
  std::string_view key;
  std::initializer_list<std::string_view> domains;
};

// Tested in this order: the WeChat Channels host has to win over the rest of WeChat.
const std::array<PlatformRule, 15> PLATFORM_RULES = {{
    {"douyin", {"douyin.com", "iesdouyin.com"}},
    {"tiktok", {"tiktok.com"}},
    {"kuaishou", {"kuaishou.com", "gifshow.com", "chenzhongtech.com"}},
    {"youtube", {"youtube.com", "youtu.be"}},
    {"bilibili", {"bilibili.com", "b23.tv"}},
    {"xiaohongshu", {"xiaohongshu.com", "xhslink.com"}},
    {"video_account", {"channels.weixin.qq.com"}},
    {"weixin", {"weixin.qq.com", "wechat.com", "url.cn"}},
    {"xigua", {"ixigua.com"}},
    {"toutiao", {"toutiao.com"}},
    {"weibo", {"weibo.com", "weibo.cn", "t.cn"}},
    {"instagram", {"instagram.com"}},
    {"twitter", {"twitter.com", "x.com"}},
    {"facebook", {"facebook.com", "fb.watch"}},
    {"vimeo", {"vimeo.com"}},
}};

constexpr std::u32string_view TRAILING_PUNCTUATION = U".,;:)】」』";

std::string without_trailing_punctuation(const std::string& address) {
  std::u32string cps = text::to_u32(address);
  while (!cps.empty() && TRAILING_PUNCTUATION.find(cps.back()) != std::u32string_view::npos)
    cps.pop_back();
  return text::from_u32(cps);
}

// The host of an absolute address in lower case, without user information and port; "" when
// the text has no "scheme://" in front of a host.
std::string host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  for (char c : url.substr(0, scheme_end))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return {}; // an IP literal is no platform's
  authority = authority.substr(0, authority.find(':'));
  return text::ascii_lower(authority);
}

} // namespace

std::vector<std::string> extract_addresses(std::string_view text) {
  // \s takes Unicode blanks (the ideographic space among them); the rest is the Chinese
  // punctuation a share message puts right after the address.
  static const Regex ADDRESS(R"(https?://[^\s\x{3000}、。，；！？]+)", Regex::ignore_case);
  std::vector<std::string> found;
  for (const auto& match : ADDRESS.find_all(text)) {
    std::string address = without_trailing_punctuation(match.group(0));
    if (std::find(found.begin(), found.end(), address) == found.end())
      found.push_back(std::move(address));
  }
  return found;
}

std::string detect_platform(std::string_view url) {
  std::string host = host_of(text::strip(url));
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty()) return "other";
  for (const auto& rule : PLATFORM_RULES)
    for (std::string_view domain : rule.domains)
      if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.'))
        return std::string(rule.key);
  return "other";
}

} // namespace tellvane::workbench
