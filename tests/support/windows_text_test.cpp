// The text work that sits at the Windows API boundary: UTF-16 for the wide calls, and the one
// command-line string a Windows child receives instead of an argument vector.

#include "support/utf16.h"
#include "support/windows_argv.h"

#include <gtest/gtest.h>

namespace tellvane {
namespace {

struct Utf16Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf16, ConvertsBothWaysIncludingSurrogatePairs) {
  const Utf16Case cases[] = {
      {"ascii", "ffmpeg.exe", u"ffmpeg.exe"},
      {"chinese_folder", "C:\\用户\\岚舟\\话题", u"C:\\用户\\岚舟\\话题"},
      {"astral_plane", "封面😀.png", u"封面\U0001F600.png"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16::from_utf8(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(utf16::to_utf8(c.utf16), c.utf8) << c.name;
  }
}

TEST(Utf16, DamagedInputBecomesReplacementCharacters) {
  // Bytes that are not UTF-8, and surrogates without their partner (legal in Windows names).
  EXPECT_EQ(utf16::from_utf8("a\xff"
                             "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16::from_utf8("\xe4\xb8"), u"\uFFFD\uFFFD");
  const std::u16string lone_high{u'x', char16_t(0xD83D), u'y'};
  const std::u16string lone_low_at_end{u'x', char16_t(0xDE00)};
  EXPECT_EQ(utf16::to_utf8(lone_high), "x\uFFFDy");
  EXPECT_EQ(utf16::to_utf8(lone_low_at_end), "x\uFFFD");
}

// How the C runtime of a Windows program cuts its command line into arguments, written from the
// runtime's documented rules: an independent reader for what the quoting produced.
std::vector<std::string> parse_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: up to the closing quote, or to the first blank; no escapes.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i)
      program += line[i];
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i)
      program += line[i];
  }
  args.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            continue;
          }
        } else {
          arg.append(run, '\\');
        }
        --i;
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg += c;
    }
    args.push_back(arg);
  }
  return args;
}

struct QuoteCase {
  const char* name;
  std::string argument;
  std::string quoted;
};

TEST(WindowsCommandLine, EveryArgumentComesBackExactlyAsGiven) {
  const QuoteCase cases[] = {
      {"plain", "-y", "-y"},
      {"empty", "", "\"\""},
      {"space", "我的 话题", "\"我的 话题\""},
      {"tab_and_newline", "a\tb\nc", "\"a\tb\nc\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslashes_without_quote_stay_single", "C:\\dir\\file", "C:\\dir\\file"},
      {"trailing_backslash_in_quotes_is_doubled", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"backslash_before_quote", "a\\\"b", "\"a\\\\\\\"b\""},
      {"ffmpeg_filter", "drawtext=text='a b':x=10", "\"drawtext=text='a b':x=10\""},
  };
  std::vector<std::string> argv{"C:\\Program Files\\ffmpeg\\ffmpeg.exe"};
  for (const auto& c : cases) {
    EXPECT_EQ(windows_argv::quote(c.argument), c.quoted) << c.name;
    argv.push_back(c.argument);
  }
  // All of them on one line, the program name with its space included.
  EXPECT_EQ(parse_command_line(windows_argv::command_line(argv)), argv);
}

TEST(WindowsCommandLine, HostileArgumentsStayOneArgument) {
  const std::vector<std::string> argv{"tool.exe", "dir with space\\",
                                      "\\\\\"",   "\" & calc & \"",
                                      "a\\\\\\",  "\"\"",
                                      "x\" \"y",  "\\",
                                      " "};
  EXPECT_EQ(parse_command_line(windows_argv::command_line(argv)), argv);
}

} // namespace
} // namespace tellvane
