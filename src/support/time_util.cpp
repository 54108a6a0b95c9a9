#include "support/time_util.h"

#include <charconv>

namespace tellvane::time_util {

namespace {

// The local calendar time of t, from the reentrant call each C library has under its own name.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

} // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string format_local(std::time_t t, const char* format) {
  std::tm tm = local_tm(t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string local_date_iso(std::time_t t) {
  return format_local(t, "%Y-%m-%d");
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int value = 0;
    const char* first = text.data() + at;
    for (std::size_t i = 0; i < len; ++i)
      if (first[i] < '0' || first[i] > '9') return std::nullopt;
    std::from_chars(first, first + len, value);
    return value;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*y},
                                   std::chrono::month{static_cast<unsigned>(*m)},
                                   std::chrono::day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::chrono::year_month_day local_today() {
  return *parse_iso_date(local_date_iso(std::time(nullptr)));
}

std::time_t next_local_midnight(std::time_t t) {
  std::tm tm = local_tm(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

} // namespace tellvane::time_util
