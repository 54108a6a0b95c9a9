// Where a topic was published: addresses taken out of pasted share texts, the platform told by the
// host, and the links of a topic listed, edited and deleted through the workbench.

#include "support/json_file.h"
#include "workbench/content/release_links.h"
#include "workbench/project_server.h"

#include <gmock/gmock.h>

namespace tellvane::workbench {
namespace {

using ::testing::ElementsAre;

TEST(ReleaseLinkText, AddressesAreCutOutOfShareTexts) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> addresses;
  } cases[] = {
      {"douyin_share_message",
       "7.43 复制打开抖音，看看【灯塔的作品】一座灯塔亮了一百年 https://v.douyin.com/iRNBho6u/ "
       "MwS:/ 02/13 b@a.Nj",
       {"https://v.douyin.com/iRNBho6u/"}},
      {"ends_at_chinese_punctuation",
       "快手看这个https://v.kuaishou.com/2xYz，还有B站http://b23.tv/AbC。再看一遍！",
       {"https://v.kuaishou.com/2xYz", "http://b23.tv/AbC"}},
      {"ends_at_ideographic_space",
       "链接：https://xhslink.com/a/Q1\u3000复制后打开小红书",
       {"https://xhslink.com/a/Q1"}},
      {"closing_punctuation_left_off",
       "(https://weibo.com/123/abc). 【https://www.bilibili.com/video/BV1x】 "
       "「https://youtu.be/xyz」；https://vimeo.com/1:",
       {"https://weibo.com/123/abc", "https://www.bilibili.com/video/BV1x", "https://youtu.be/xyz",
        "https://vimeo.com/1"}},
      {"same_address_once_in_first_place",
       "https://a.example/1 https://b.example/2 HTTPS://a.example/1 https://a.example/1.",
       {"https://a.example/1", "https://b.example/2", "HTTPS://a.example/1"}},
      {"query_kept",
       "https://www.youtube.com/watch?v=abc&t=1s",
       {"https://www.youtube.com/watch?v=abc&t=1s"}},
      {"none", "发在视频号了，晚点补链接", {}},
      {"scheme_alone_is_no_address", "http:// 和 ftp://x.example", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_addresses(c.text), c.addresses) << c.name;
}

TEST(ReleaseLinkText, PlatformsAreToldByTheHost) {
  const struct {
    const char* url;
    const char* platform;
  } cases[] = {
      {"https://v.douyin.com/iRNBho6u/", "douyin"},
      {"https://www.iesdouyin.com/share/video/1/", "douyin"},
      {"https://www.tiktok.com/@a/video/1", "tiktok"},
      {"https://v.kuaishou.com/2xYz", "kuaishou"},
      {"https://m.gifshow.com/s/x", "kuaishou"},
      {"https://v.m.chenzhongtech.com/fw/photo/1", "kuaishou"},
      {"https://youtu.be/xyz", "youtube"},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=1", "youtube"},
      {"http://b23.tv/AbC", "bilibili"},
      {"https://www.bilibili.com/video/BV1x", "bilibili"},
      {"https://www.xiaohongshu.com/explore/1", "xiaohongshu"},
      {"http://xhslink.com/a/Q1", "xiaohongshu"},
      {"https://channels.weixin.qq.com/web/pages/feed?eid=1", "video_account"},
      {"https://mp.weixin.qq.com/s/abc", "weixin"},
      {"https://weixin.qq.com/sph/A1", "weixin"},
      {"https://url.cn/5xyz", "weixin"},
      {"https://www.ixigua.com/7000", "xigua"},
      {"https://m.toutiao.com/is/abc/", "toutiao"},
      {"https://weibo.com/123/abc", "weibo"},
      {"https://www.weibo.com/123/abc", "weibo"},
      {"https://m.weibo.cn/status/1", "weibo"},
      {"http://t.cn/A6xyz", "weibo"},
      {"https://www.instagram.com/p/1/", "instagram"},
      {"https://twitter.com/a/status/1", "twitter"},
      {"https://x.com/a/status/1", "twitter"},
      {"https://fb.watch/abc/", "facebook"},
      {"https://vimeo.com/1", "vimeo"},
      // A look-alike host, user information and a port do not fool the test.
      {"https://notdouyin.com/a", "other"},
      {"https://douyin.com.evil.example/a", "other"},
      {"https://user@www.bilibili.com:443/video/1", "bilibili"},
      {"https://www.www.douyin.com/a", "douyin"},
      {"https://example.com/douyin.com", "other"},
      {"发在视频号了，晚点补链接", "other"},
      {"douyin.com/abc", "other"},
      {"", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_platform(c.url), c.platform) << c.url;
}

class ReleaseLinks : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    id_ = make_project("灯塔");
  }
  std::string links_of(std::int64_t id) const {
    return "/api/projects/" + std::to_string(id) + "/releases";
  }
  http::Response add(const Json& body, std::int64_t id = 0) {
    return call("POST", links_of(id ? id : id_), json_file::dump(body, -1));
  }
  Json items(std::int64_t id = 0) { return json_of(call("GET", links_of(id ? id : id_)))["items"]; }
  static std::vector<std::string> urls(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
      out.push_back(r["url"]);
    return out;
  }

  std::int64_t id_ = 0;
};

TEST_F(ReleaseLinks, AShareTextBecomesOneLinkPerAddressAndRepeatsAreSkipped) {
  const std::string share =
      "快手看这个https://v.kuaishou.com/2xYz，抖音 https://v.douyin.com/iRNBho6u/ 再发一次 "
      "https://v.kuaishou.com/2xYz。";
  auto first = add(Json{{"url", share}, {"title", "  首发 "}, {"note", ""}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json created = json_of(first)["created"];
  EXPECT_THAT(urls(created),
              ElementsAre("https://v.kuaishou.com/2xYz", "https://v.douyin.com/iRNBho6u/"));
  EXPECT_EQ(created[0]["platform"], "kuaishou");
  EXPECT_EQ(created[1]["platform"], "douyin");
  EXPECT_EQ(created[0]["title"], "首发");
  EXPECT_TRUE(created[0]["note"].is_null());
  EXPECT_EQ(created[0]["project_id"], id_);
  EXPECT_EQ(json_of(first)["skipped"], Json::array());

  auto again = add(Json{{"url", share}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(
      json_of(again),
      (Json{{"created", Json::array()},
            {"skipped",
             Json::array(
                 {Json{{"url", "https://v.kuaishou.com/2xYz"}, {"reason", "duplicate"}},
                  Json{{"url", "https://v.douyin.com/iRNBho6u/"}, {"reason", "duplicate"}}})}}));
  EXPECT_EQ(items().size(), 2u);

  // Another topic may hold the same address.
  const auto other = make_project("别的主题");
  EXPECT_EQ(json_of(add(Json{{"url", share}}, other))["created"].size(), 2u);
}

TEST_F(ReleaseLinks, WhatIsStoredForEachKindOfPaste) {
  const struct {
    const char* name;
    Json body;
    const char* url;
    const char* platform;
  } cases[] = {
      {"text_without_address_is_kept_whole", Json{{"url", "  发在视频号了，晚点补链接 \n"}},
       "发在视频号了，晚点补链接", "other"},
      {"given_platform_wins", Json{{"url", "线下放映会"}, {"platform", " video_account "}},
       "线下放映会", "video_account"},
      {"blank_platform_is_detected", Json{{"url", "https://www.weibo.com/1"}, {"platform", " "}},
       "https://www.weibo.com/1", "weibo"},
      {"trailing_full_stop_dropped", Json{{"url", "看这里：https://vimeo.com/42."}},
       "https://vimeo.com/42", "vimeo"},
      // Stored as text; the page shows only http(s) addresses as links.
      {"script_address_is_plain_text", Json{{"url", "javascript:alert(1)"}}, "javascript:alert(1)",
       "other"},
  };
  for (const auto& c : cases) {
    auto response = add(c.body);
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const Json created = json_of(response)["created"];
    ASSERT_EQ(created.size(), 1u) << c.name;
    EXPECT_EQ(created[0]["url"], c.url) << c.name;
    EXPECT_EQ(created[0]["platform"], c.platform) << c.name;
  }
  // Newest first.
  EXPECT_THAT(urls(items()),
              ElementsAre("javascript:alert(1)", "https://vimeo.com/42", "https://www.weibo.com/1",
                          "线下放映会", "发在视频号了，晚点补链接"));
}

TEST_F(ReleaseLinks, RefusedCreations) {
  const struct {
    const char* name;
    std::string body;
    int status;
    Json detail;
  } cases[] = {
      {"blank", R"({"url": " \n "})", 400, "url is required"},
      {"missing", R"({"title": "x"})", 422, nullptr},
      {"not_text", R"({"url": 5})", 422, nullptr},
      {"not_json", "url=x", 422, nullptr},
  };
  for (const auto& c : cases) {
    auto response = call("POST", links_of(id_), c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (!c.detail.is_null()) {
      EXPECT_EQ(detail_of(response), c.detail) << c.name;
    }
  }
  EXPECT_EQ(items(), Json::array());
  EXPECT_EQ(detail_of(add(Json{{"url", "https://x.com/1"}}, 999)), "project not found");
  EXPECT_EQ(call("GET", links_of(999)).status, 404);
}

TEST_F(ReleaseLinks, EditingChangesOnlyWhatIsSent) {
  const Json link = json_of(add(
      Json{{"url", "https://v.douyin.com/a/"}, {"title", "标题"}, {"note", "备注"}}))["created"][0];
  const std::string address = links_of(id_) + "/" + std::to_string(link["id"].get<int>());
  const struct {
    const char* name;
    Json body;
    Json title, note, platform;
  } steps[] = {
      {"nothing_sent", Json::object(), "标题", "备注", "douyin"},
      {"title_trimmed", Json{{"title", "  新标题 "}}, "新标题", "备注", "douyin"},
      {"empty_note_cleared", Json{{"note", "  "}}, "新标题", nullptr, "douyin"},
      {"blank_platform_ignored", Json{{"platform", " "}, {"note", "首日 3 万播放"}}, "新标题",
       "首日 3 万播放", "douyin"},
      {"platform_set", Json{{"platform", " weixin "}}, "新标题", "首日 3 万播放", "weixin"},
      {"null_title_cleared", Json{{"title", nullptr}}, nullptr, "首日 3 万播放", "weixin"},
  };
  for (const auto& s : steps) {
    auto response = call("PATCH", address, json_file::dump(s.body, -1));
    ASSERT_EQ(response.status, 200) << s.name << ": " << response.body;
    const Json record = json_of(response);
    EXPECT_EQ(record["title"], s.title) << s.name;
    EXPECT_EQ(record["note"], s.note) << s.name;
    EXPECT_EQ(record["platform"], s.platform) << s.name;
    EXPECT_EQ(record["url"], "https://v.douyin.com/a/") << s.name;
    EXPECT_EQ(items()[0], record) << s.name;
  }
  EXPECT_EQ(call("PATCH", address, R"({"title": 1})").status, 422);
}

TEST_F(ReleaseLinks, ALinkIsOnlyReachedThroughItsOwnTopic) {
  const auto other = make_project("别的主题");
  const Json link = json_of(add(Json{{"url", "https://v.douyin.com/a/"}}))["created"][0];
  const std::string own = links_of(id_) + "/" + std::to_string(link["id"].get<int>());
  const std::string foreign = links_of(other) + "/" + std::to_string(link["id"].get<int>());
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PATCH", foreign},
                                                        {"DELETE", foreign},
                                                        {"PATCH", links_of(id_) + "/9999"},
                                                        {"DELETE", links_of(id_) + "/9999"}}) {
    auto response = call(method, path, method == "PATCH" ? R"({"title": "改"})" : "");
    EXPECT_EQ(response.status, 404) << method << " " << path;
    EXPECT_EQ(detail_of(response), "release link not found") << method << " " << path;
  }
  EXPECT_EQ(items()[0], link) << "the foreign requests changed nothing";

  auto deleted = call("DELETE", own);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(json_of(deleted), (Json{{"ok", true}}));
  EXPECT_EQ(items(), Json::array());
  EXPECT_EQ(call("DELETE", own).status, 404);

  // A topic in the trash has no links to show.
  ASSERT_EQ(call("DELETE", "/api/projects/" + std::to_string(other)).status, 200);
  EXPECT_EQ(detail_of(call("GET", links_of(other))), "project not found");
}

} // namespace
} // namespace tellvane::workbench
