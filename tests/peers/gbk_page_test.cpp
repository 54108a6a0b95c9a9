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

// 灯塔往事
const std::string TITLE_GBK = "\xb5\xc6\xcb\xfe\xcd\xf9\xca\xc2";
// 守塔人王喆一家三代相传，灯塔建于清朝末年，至今仍在夜里亮着。 — 喆 (0x86 0xB4) is one of the
// characters GBK added to GB2312, so a reader that stops at GB2312 loses it.
const std::string TEXT_GBK =
    "\xca\xd8\xcb\xfe\xc8\xcb\xcd\xf5\x86\xb4\xd2\xbb\xbc\xd2\xc8\xfd\xb4\xfa\xcf\xe0\xb4\xab\xa3"
    "\xac\xb5\xc6\xcb\xfe\xbd\xa8\xd3\xda\xc7\xe5\xb3\xaf\xc4\xa9\xc4\xea\xa3\xac\xd6\xc1\xbd\xf1"
    "\xc8\xd4\xd4\xda\xd2\xb9\xc0\xef\xc1\xc1\xd7\xc5\xa1\xa3";

std::string page(const std::string& head) {
  return "<!DOCTYPE html><html><head>" + head + "<title>" + TITLE_GBK +
         "</title></head><body><p>" + TEXT_GBK + "</p></body></html>";
}

TEST(GbkPagePeer, LinkedPagesReadAsTheirText) {
  struct Case {
    const char* path;
    const char* content_type;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"/declared-in-header", "text/html; charset=GBK", ""},
      {"/meta-charset", "text/html", "<meta charset=gbk>"},
      {"/meta-http-equiv", "text/html",
       R"(<meta http-equiv="Content-Type" content="text/html; charset=gb2312">)"},
      {"/undeclared", "text/html", ""},
      // The header outranks what the page says of itself.
      {"/header-over-meta", "text/html; charset=gbk", R"(<meta charset="utf-8">)"},
  };
  std::map<std::string, PeerResponse> served;
  for (const auto& c : cases)
    served[c.path] = PeerResponse{200, c.content_type, page(c.head)};
  HttpPeer site([&](const PeerRequest& request) {
    auto it = served.find(request.target);
    return it == served.end() ? PeerResponse{404, "text/plain", "not here"} : it->second;
  });
  PeerHome home({});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto references = collect_url_references("参考 " + site.base_url() + c.path);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references[0].title, "灯塔往事");
    EXPECT_THAT(references[0].content,
                HasSubstr("守塔人王喆一家三代相传，灯塔建于清朝末年，至今仍在夜里亮着。"));
    EXPECT_FALSE(references[0].low_confidence);
  }
  EXPECT_TRUE(site.faults().empty());
}

} // namespace
} // namespace tellvane::authoring
