#pragma once

// Regular expressions over UTF-8 with Unicode character classes (\w, \s and \d match CJK text
// and full-width blanks), backed by PCRE2.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane {

struct RegexMatch {
  std::size_t begin = 0; // byte offsets into the subject
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups; // group 0 is the whole match

  std::string group(std::size_t i) const {
    return i < groups.size() && groups[i] ? *groups[i] : std::string();
  }
  bool has_group(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
public:
  enum Flags : unsigned { none = 0, ignore_case = 1, multiline = 2, dot_all = 4 };

  // Throws tellvane::Error on a malformed pattern (a programming error).
  explicit Regex(std::string_view pattern, unsigned flags = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The first match at or after `start`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // A match that must begin exactly at `start`.
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject.
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Replaces every match (or the first `count` when count > 0) by what `fn` returns.
  std::string replace(std::string_view subject,
                      const std::function<std::string(const RegexMatch&)>& fn,
                      std::size_t count = 0) const;
  // Replaces with a literal text.
  std::string replace(std::string_view subject, std::string_view literal,
                      std::size_t count = 0) const;

private:
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start,
                                unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tellvane
