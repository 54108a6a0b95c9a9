// Pages in GBK, as many Chinese sites still serve them, read through the code that fetches
// pages for the chat model. The encoding is found the way a browser finds it (WHATWG HTML,
// "determining the character encoding"): the Content-Type header first, then a <meta charset>
// or <meta http-equiv="Content-Type"> near the top; an undeclared page that is not UTF-8 is read
// as GBK. The bytes are written out here rather than produced by a converter, so that the test
// and the code under test cannot share one converter's mistake.

#include "authoring/linked_pages.h"
#include "peers/loopback_peer.h"
#include "peers/peer_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace tellvane::authoring {
namespace {

using ::testing::HasSubstr;
using testing::peers::HttpPeer;
using testing::peers::PeerHome;
using testing::peers::PeerRequest;
using testing::peers::PeerResponse;

struct Fixture {
  std::string title_gbk, text_gbk; // the page's bytes
  std::string title, text;         // what they say
};

// Ordinary GBK text, which is no UTF-8 at all. 喆 (0x86 0xB4) is one of the characters GBK added
// to GB2312, so a reader that takes a "gb2312" label literally loses it.
const Fixture PLAIN = {
    "\xb5\xc6\xcb\xfe\xcd\xf9\xca\xc2",
    "\xca\xd8\xcb\xfe\xc8\xcb\xcd\xf5\x86\xb4\xd2\xbb\xbc\xd2\xc8\xfd\xb4\xfa\xcf\xe0\xb4\xab"
    "\xa3\xac\xb5\xc6\xcb\xfe\xbd\xa8\xd3\xda\xc7\xe5\xb3\xaf\xc4\xa9\xc4\xea\xa3\xac\xd6\xc1"
    "\xbd\xf1\xc8\xd4\xd4\xda\xd2\xb9\xc0\xef\xc1\xc1\xd7\xc5\xa1\xa3",
    "灯塔往事",
    "守塔人王喆一家三代相传，灯塔建于清朝末年，至今仍在夜里亮着。",
};

// GBK text whose bytes happen to be valid UTF-8 as well (every character's lead byte is 0xC2 to
// 0xDF, its trail byte 0x80 to 0xBF): only the declaration can tell what it says.
const Fixture PASSES_AS_UTF8 = {
    "\xd0\xa1\xc9\xbd\xd7\xaf\xc5\xae\xd2\xbd\xca\xa6",
    "\xc5\xae\xd2\xbd\xca\xa6\xd2\xa6\xd1\xa9\xc3\xb7\x20\xc3\xbf\xd2\xb9\xd1\xb2\xc9\xbd\x20"
    "\xd4\xb6\xcd\xbe\xd1\xb0\xd2\xa9\x20\xce\xb4\xcd\xa3\xd0\xaa",
    "小山庄女医师",
    "女医师姚雪梅 每夜巡山 远途寻药 未停歇",
};

std::string page(const Fixture& fixture, const std::string& head) {
  return "<!DOCTYPE html><html><head>" + head + "<title>" + fixture.title_gbk +
         "</title></head><body><p>" + fixture.text_gbk + "</p></body></html>";
}

TEST(GbkPagePeer, LinkedPagesReadAsTheirText) {
  struct Case {
    const char* path;
    const char* content_type;
    std::string head;
    const Fixture& fixture;
  };
  const std::vector<Case> cases = {
      {"/header", "text/html; charset=GBK", "", PLAIN},
      {"/meta-charset", "text/html", "<meta charset=gbk>", PLAIN},
      {"/meta-http-equiv-gb2312", "text/html",
       R"(<meta http-equiv="Content-Type" content="text/html; charset=gb2312">)", PLAIN},
      {"/undeclared", "text/html", "", PLAIN},
      {"/header-utf8-lookalike", "text/html; charset=gbk", "", PASSES_AS_UTF8},
      {"/meta-charset-utf8-lookalike", "text/html", R"(<meta charset="GBK">)", PASSES_AS_UTF8},
      {"/meta-http-equiv-utf8-lookalike", "text/html",
       R"(<meta http-equiv="content-type" content="text/html;charset=gbk">)", PASSES_AS_UTF8},
      // The header outranks what the page says of itself.
      {"/header-over-meta", "text/html; charset=gbk", R"(<meta charset="utf-8">)", PASSES_AS_UTF8},
  };
  std::map<std::string, PeerResponse> served;
  for (const auto& c : cases)
    served[c.path] = PeerResponse{200, c.content_type, page(c.fixture, c.head)};
  HttpPeer site([&](const PeerRequest& request) {
    auto it = served.find(request.target);
    return it == served.end() ? PeerResponse{404, "text/plain", "not here"} : it->second;
  });
  PeerHome home({});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto references = collect_url_references("参考 " + site.base_url() + c.path);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references[0].title, c.fixture.title);
    EXPECT_THAT(references[0].content, HasSubstr(c.fixture.text));
  }
  EXPECT_TRUE(site.faults().empty());
}

} // namespace
} // namespace tellvane::authoring
