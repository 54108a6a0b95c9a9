// The files of a topic over real HTTP: uploads into the five slots, the file listing, deleting
// inside the topic folder only, and media served by address with byte ranges.

#include "storage/release_assets.h"
#include "workbench/content/topic_files.h"
#include "workbench/http_util.h"
#include "workbench/project_server.h"

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class TopicFiles : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    id_ = make_project(TOPIC);
    root_ = topic_dir(TOPIC);
  }
  std::string path_of(const std::string& rest) {
    return "/api/projects/" + std::to_string(id_) + rest;
  }
  std::set<std::string> user_assets() { return storage::read_user_assets(root_ / "发布"); }
  // Temporary files of uploads never stay behind, whatever happened to the upload.
  void expect_no_partial_uploads() {
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos)
          << entry.path();
  }
  Json files() { return json_of(call("GET", path_of("/files"))); }
  std::string url_of(const std::string& relative) {
    const Json listing = files();
    for (const auto& kind : {"topics", "outputs"})
      for (const auto& entry : listing[kind])
        if (entry["relative_path"] == relative) return entry["url"];
    ADD_FAILURE() << relative << " not listed";
    return "";
  }

  static constexpr const char* TOPIC = "话题 #1";
  std::int64_t id_ = 0;
  fs::path root_;
};

TEST_F(TopicFiles, UploadsLandInTheirSlots) {
  struct Case {
    std::string slot;
    std::string client_name;
    Json saved;
    std::vector<std::string> written; // relative to the topic folder, all with the upload's bytes
    std::set<std::string> marked;
  } cases[] = {
      {"s_00",
       "opening.webp",
       {"s_00.png", "16比9横屏封面.png"},
       {"images/s_00.png", "发布/16比9横屏封面.png"},
       {"16比9横屏封面.png"}},
      {"l",
       "COVER.JPG",
       {"4比3横屏封面.png"},
       {"发布/4比3横屏封面.png"},
       {"16比9横屏封面.png", "4比3横屏封面.png"}},
      {"p",
       "C:\\Users\\me\\竖.jpeg",
       {"3比4竖屏封面.png"},
       {"发布/3比4竖屏封面.png"},
       {"16比9横屏封面.png", "4比3横屏封面.png", "3比4竖屏封面.png"}},
      {"bgm",
       "song.MP3",
       {"bgm.mp3"},
       {"bgm.mp3"},
       {"16比9横屏封面.png", "4比3横屏封面.png", "3比4竖屏封面.png"}},
  };
  for (const auto& c : cases) {
    const std::string bytes = "bytes of " + c.slot + std::string(1000, '\x89');
    auto response = upload(id_, {{"slot", c.slot},
                                 {"files", bytes, c.client_name},
                                 {"files", "ignored second file", "second.png"}});
    ASSERT_EQ(response.status, 200) << c.slot << ": " << response.body;
    EXPECT_EQ(json_of(response),
              (Json{{"saved", c.saved}, {"slot", c.slot}, {"original", c.client_name}}));
    for (const auto& rel : c.written)
      EXPECT_EQ(read_file(root_ / rel), bytes) << rel;
    EXPECT_EQ(user_assets(), c.marked) << c.slot;
  }
  EXPECT_FALSE(fs::exists(root_ / "images/second.png"));
  expect_no_partial_uploads();
}

TEST_F(TopicFiles, ImageUploadsKeepTheirNamesWhereverTheSlotFieldComes) {
  write_file(root_ / "images/old.png", "old");
  // The slot field may come after the files, and may be left out.
  auto response = upload(id_, {{"files", "one", "dir/old.png"},
                               {"files", "nameless", ""},
                               {"files", "two", "新 图#?.jpg"},
                               {"slot", "images"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response), (Json{{"saved", {"old.png", "新 图#?.jpg"}}, {"slot", "images"}}));
  EXPECT_EQ(read_file(root_ / "images/old.png"), "one");
  EXPECT_EQ(read_file(root_ / "images/新 图#?.jpg"), "two");

  auto music = upload(id_, {{"files", "mp3 bytes", "late.mp3"}, {"slot", "bgm"}});
  ASSERT_EQ(music.status, 200) << music.body;
  EXPECT_EQ(read_file(root_ / "bgm.mp3"), "mp3 bytes");

  auto defaulted = upload(id_, {{"files", "three", "plain.png"}});
  EXPECT_EQ(json_of(defaulted)["slot"], "images");
  EXPECT_EQ(read_file(root_ / "images/plain.png"), "three");
  expect_no_partial_uploads();
}

TEST_F(TopicFiles, UploadRefusalsWriteNothing) {
  write_file(root_ / "发布/4比3横屏封面.png", "generated");
  struct Case {
    std::vector<testing::FormPart> parts;
    int status;
    Json detail;
  } cases[] = {
      {{{"slot", "l"}, {"files", "gif", "a.gif"}},
       400,
       "slot=l 仅接受图片（.jpeg, .jpg, .png, .webp）"},
      {{{"slot", "s_00"}, {"files", "x", "noext"}},
       400,
       "slot=s_00 仅接受图片（.jpeg, .jpg, .png, .webp）"},
      {{{"slot", "p"}, {"files", "x", ".png"}},
       400,
       "slot=p 仅接受图片（.jpeg, .jpg, .png, .webp）"},
      {{{"slot", "bgm"}, {"files", "png", "a.png"}}, 400, "slot=bgm 仅接受 .mp3 文件"},
      {{{"slot", "cover"}, {"files", "png", "a.png"}}, 400, "unknown slot: cover"},
      {{{"files", "png", "a.png"}, {"slot", ""}}, 400, "unknown slot: "},
      {{{"slot", "l"}, {"files", "png", ""}}, 400, "missing filename"},
      {{{"slot", "l"}},
       422,
       Json::array({{{"type", "missing"}, {"loc", {"body", "files"}}, {"msg", "Field required"}}})},
  };
  for (const auto& c : cases) {
    auto response = upload(id_, c.parts);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(detail_of(response), c.detail);
  }
  EXPECT_EQ(read_file(root_ / "发布/4比3横屏封面.png"), "generated");
  EXPECT_TRUE(user_assets().empty());
  EXPECT_FALSE(fs::exists(root_ / "images/a.png"));
  expect_no_partial_uploads();
  EXPECT_EQ(upload(999, {{"files", "png", "a.png"}}).status, 404);
  EXPECT_EQ(call("POST", path_of("/uploads"), R"({"files": []})").status, 422);
  // No length, no body: answered at once rather than waiting for a body that never comes.
  const std::string answer = raw("POST " + path_of("/uploads") + " HTTP/1.1",
                                 "Content-Type: multipart/form-data; boundary=x\r\n");
  EXPECT_EQ(status_of(answer), 422) << answer;
}

TEST_F(TopicFiles, LargeUploadsAreStreamedAndCapped) {
  // Several write chunks, with a boundary-like line inside the file.
  std::string big;
  for (int i = 0; big.size() < 3 * 1048576 + 17; ++i)
    big += "line " + std::to_string(i) + "\r\n------tellvane-test-boundar\r\n";
  auto response = upload(id_, {{"slot", "bgm"}, {"files", big, "long.mp3"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(read_file(root_ / "bgm.mp3"), big);

  // Refused from the declared length alone, before a byte of the body is read.
  const std::string too_large = std::to_string(UPLOAD_BODY_LIMIT + 1);
  auto upload_answer =
      raw("POST " + path_of("/uploads") + " HTTP/1.1",
          "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + too_large + "\r\n");
  EXPECT_EQ(status_of(upload_answer), 413) << upload_answer;
  // The upload's allowance is its own: a JSON route keeps its small limit.
  auto json_answer = raw("POST " + path_of("/brief") + " HTTP/1.1",
                         "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(JSON_BODY_LIMIT + 1) + "\r\n");
  EXPECT_EQ(status_of(json_answer), 413) << json_answer;

  // A body cut short replaces nothing.
  std::string cut =
      testing::multipart_body({{"slot", "bgm"}, {"files", "new music", "new.mp3"}}, "b");
  cut = cut.substr(0, cut.find("new music") + 5);
  auto truncated = raw("POST " + path_of("/uploads") + " HTTP/1.1",
                       "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                           std::to_string(cut.size()) + "\r\n",
                       cut);
  EXPECT_EQ(status_of(truncated), 400) << truncated;
  EXPECT_EQ(read_file(root_ / "bgm.mp3"), big);
  expect_no_partial_uploads();
}

TEST_F(TopicFiles, TheListingSeparatesMaterialFromProducts) {
  for (const char* rel : {"brief.md", "content.md", "bgm.mp3", "images/mine.jpg", "images/s_03.png",
                          "images/s_00.png", "audio/podcast.mp3", "发布/成片 #1?.mp4",
                          "发布/.user_assets.json", "images/.scene_prompt_hashes.json",
                          ".hidden/inside.txt", "Thumbs.db", "images/Thumbs.db", "notes/a.txt"})
    write_file(root_ / rel, "x");
  write_file(home_ / "secret.txt", "secret");
  fs::create_symlink(home_ / "secret.txt", root_ / "link_out.txt");

  const Json listing = files();
  auto paths = [&](const char* kind) {
    std::vector<std::string> out;
    for (const auto& entry : listing[kind])
      out.push_back(entry["relative_path"]);
    return out;
  };
  EXPECT_EQ(paths("topics"), (std::vector<std::string>{"bgm.mp3", "brief.md", "content.md",
                                                       "images/mine.jpg", "notes/a.txt"}));
  EXPECT_EQ(paths("outputs"), (std::vector<std::string>{"audio/podcast.mp3", "images/s_00.png",
                                                        "images/s_03.png", "发布/成片 #1?.mp4"}));
  const Json video = listing["outputs"][3];
  EXPECT_EQ(video["kind"], "outputs");
  EXPECT_EQ(video["name"], "成片 #1?.mp4");
  EXPECT_EQ(video["size"], 1);
  EXPECT_EQ(video["url"], "/media/%E9%9D%92%E7%AE%80%E4%BA%BA%E7%89%A9%E5%BF%97/"
                          "%E8%AF%9D%E9%A2%98%20%231/%E5%8F%91%E5%B8%83/"
                          "%E6%88%90%E7%89%87%20%231%3F.mp4?v=" +
                              std::to_string(video["modified_at"].get<std::int64_t>()));
}

TEST(MediaAddress, EverySegmentIsEncodedOnItsOwn) {
  EXPECT_EQ(media_url("ch", "a/b c", "发布/x#y?z.mp4", 42),
            "/media/ch/a%2Fb%20c/%E5%8F%91%E5%B8%83/x%23y%3Fz.mp4?v=42");
  EXPECT_EQ(percent_encode("A-z_0.9~ +&%/"), "A-z_0.9~%20%2B%26%25%2F");
}

TEST_F(TopicFiles, DeletesStayInsideTheTopicFolder) {
  write_file(root_ / "images/mine.jpg", "x");
  write_file(home_ / "secret.txt", "secret");
  write_file(products() / CHANNEL / "neighbour/brief.md", "theirs");
  fs::create_symlink(home_ / "secret.txt", root_ / "link_out.txt");
  fs::create_directories(home_ / "elsewhere");
  write_file(home_ / "elsewhere/file.txt", "kept");
  fs::create_symlink(home_ / "elsewhere", root_ / "linked_dir");

  struct Case {
    std::string query; // as sent in the address
    int status;
    std::string detail;
  } cases[] = {
      {"", 400, "relative_path is required"},
      {".", 400, "relative_path is required"},
      {"..", 400, "relative_path is required"},
      {"../neighbour/brief.md", 400, "relative_path escapes project directory"},
      {"..%2Fneighbour%2Fbrief.md", 400, "relative_path escapes project directory"},
      {"%2E%2E/%2E%2E/%2E%2E/secret.txt", 400, "relative_path escapes project directory"},
      {"images/../../neighbour/brief.md", 400, "relative_path escapes project directory"},
      {"%2Fetc%2Fpasswd", 400, "relative_path escapes project directory"},
      {"link_out.txt", 400, "relative_path escapes project directory"},
      {"linked_dir/file.txt", 400, "relative_path escapes project directory"},
      {"images/..", 400, "cannot delete project root"},
      {"images", 404, "file not found: images"},
      {"missing.png", 404, "file not found: missing.png"},
      {".project.json", 400, "protected file"},
      {"images/%2E%2E/.project.json", 400, "protected file"},
  };
  for (const auto& c : cases) {
    auto response = call("DELETE", path_of("/files?relative_path=" + c.query));
    EXPECT_EQ(response.status, c.status) << c.query << ": " << response.body;
    EXPECT_EQ(detail_of(response), c.detail) << c.query;
  }
  EXPECT_EQ(call("DELETE", path_of("/files")).status, 422);
  EXPECT_EQ(read_file(home_ / "secret.txt"), "secret");
  EXPECT_EQ(read_file(home_ / "elsewhere/file.txt"), "kept");
  EXPECT_EQ(read_file(products() / CHANNEL / "neighbour/brief.md"), "theirs");
  EXPECT_TRUE(fs::exists(root_ / ".project.json"));

  auto deleted = call("DELETE", path_of("/files?relative_path=images%2Fmine.jpg"));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json_of(deleted), (Json{{"ok", true}, {"relative_path", "images/mine.jpg"}}));
  EXPECT_FALSE(fs::exists(root_ / "images/mine.jpg"));
}

TEST_F(TopicFiles, BatchDeleteChecksEveryPathFirst) {
  write_file(root_ / "images/a.png", "a");
  write_file(root_ / "发布/4比3横屏封面.png", "cover");
  storage::mark_user_asset(root_ / "发布", "4比3横屏封面.png");
  storage::mark_user_asset(root_ / "发布", "3比4竖屏封面.png");

  auto refused = call("POST", path_of("/files/batch-delete"),
                      R"({"relative_paths": ["images/a.png", "../../escape.txt"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail_of(refused), "relative_path escapes project directory");
  EXPECT_TRUE(fs::exists(root_ / "images/a.png"));

  EXPECT_EQ(detail_of(call("POST", path_of("/files/batch-delete"), R"({"relative_paths": []})")),
            "relative_paths is required");
  EXPECT_EQ(call("POST", path_of("/files/batch-delete"), R"({"relative_paths": "a"})").status, 422);

  auto done =
      call("POST", path_of("/files/batch-delete"),
           R"({"relative_paths": ["images/a.png", "发布/4比3横屏封面.png", "images/a.png"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done),
            (Json{{"ok", true}, {"deleted", {"images/a.png", "发布/4比3横屏封面.png"}}}));
  EXPECT_FALSE(fs::exists(root_ / "images/a.png"));
  // The cover step may make the deleted cover again; the other upload stays the user's.
  EXPECT_EQ(user_assets(), (std::set<std::string>{"3比4竖屏封面.png"}));
}

TEST_F(TopicFiles, NoDeletingWhileAJobRuns) {
  write_file(root_ / "images/a.png", "a");
  state().db.create_job(id_, "full");
  auto single = call("DELETE", path_of("/files?relative_path=images%2Fa.png"));
  auto batch =
      call("POST", path_of("/files/batch-delete"), R"({"relative_paths": ["images/a.png"]})");
  for (const auto& response : {single, batch}) {
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(detail_of(response), "project has an active job, please wait");
  }
  EXPECT_TRUE(fs::exists(root_ / "images/a.png"));
}

TEST_F(TopicFiles, MediaIsServedByItsListedAddress) {
  write_file(root_ / "发布/成片 #1?.mp4", "0123456789");
  write_file(root_ / "images/s_01.png", "png");
  const std::string url = url_of("发布/成片 #1?.mp4");
  auto response = call("GET", url);
  ASSERT_EQ(response.status, 200) << url;
  EXPECT_EQ(response.body, "0123456789");
  EXPECT_EQ(response.header("content-type"), "video/mp4");
  EXPECT_EQ(response.header("accept-ranges"), "bytes");
  EXPECT_EQ(response.header("content-disposition").rfind("inline", 0), 0u);
  EXPECT_EQ(call("GET", url_of("images/s_01.png")).header("content-type"), "image/png");

  auto download = call("GET", url + "&download=1");
  EXPECT_EQ(download.header("content-disposition"),
            "attachment; filename*=UTF-8''%E6%88%90%E7%89%87%20%231%3F.mp4");
}

TEST_F(TopicFiles, MediaOutsideTheTopicFolderIsNotServed) {
  write_file(home_ / "secret.txt", "secret");
  write_file(products() / CHANNEL / "other/brief.md", "theirs");
  fs::create_symlink(home_ / "secret.txt", root_ / "link_out.txt");
  const std::string base = "/media/%E9%9D%92%E7%AE%80%E4%BA%BA%E7%89%A9%E5%BF%97/";
  const std::string topic = "%E8%AF%9D%E9%A2%98%20%231";
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {base + topic + "/link_out.txt", 404},
      {base + topic + "/..%2F..%2F..%2Fsecret.txt", 404},
      {base + topic + "/%2E%2E/other/brief.md", 404},
      {base + topic + "/.%2E/.%2E/.%2E/secret.txt", 404},
      {base + topic + "/missing.mp4", 404},
      {base + topic + "/images", 404}, // a folder
      {base + "..%2F..%2F/" + topic + "/brief.md", 400},
      {base + "%2E%2E/x/secret.txt", 400},
      {"/media/%2E%2E/%2E%2E/secret.txt", 400},
  };
  for (const auto& c : cases) {
    const std::string answer = raw("GET " + c.path + " HTTP/1.1");
    EXPECT_EQ(status_of(answer), c.status) << c.path << "\n" << answer;
    EXPECT_EQ(answer.find("secret\r"), std::string::npos);
    EXPECT_EQ(answer.find("theirs"), std::string::npos);
  }
  auto missing = call("GET", base + topic + "/missing.mp4");
  EXPECT_EQ(json_of(missing), (Json{{"detail", "Not Found"}}));
}

TEST_F(TopicFiles, MediaAnswersByteRanges) {
  write_file(root_ / "audio/podcast.mp3", "0123456789");
  const std::string url = url_of("audio/podcast.mp3");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-", 206, "bytes 8-9/10", "89"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=99-120", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=-0", 416, "bytes */10", R"({"detail":"Range Not Satisfiable"})"},
      {"bytes=0-1,4-5", 200, "", "0123456789"}, // several ranges: the whole file
  };
  for (const auto& c : cases) {
    auto response = call("GET", url, "", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(response.header("content-type"), "audio/mpeg") << c.range;
      EXPECT_EQ(response.header("content-length"), std::to_string(c.body.size())) << c.range;
    }
  }
  // A file changed since the client's copy is sent whole.
  auto stale =
      call("GET", url, "", {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  auto fresh =
      call("GET", url, "", {{"Range", "bytes=0-3"}, {"If-Range", stale.header("last-modified")}});
  EXPECT_EQ(fresh.status, 206);
}

TEST_F(TopicFiles, LargeMediaIsStreamedWhole) {
  std::string big;
  for (int i = 0; big.size() < 2 * 1024 * 1024 + 5; ++i)
    big += std::to_string(i) + ",";
  write_file(root_ / "发布/big.mp4", big);
  auto whole = call("GET", url_of("发布/big.mp4"));
  EXPECT_EQ(whole.body, big);
  const std::size_t from = 1024 * 1024 - 7;
  auto tail =
      call("GET", url_of("发布/big.mp4"), "", {{"Range", "bytes=" + std::to_string(from) + "-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(from));
}

} // namespace
} // namespace tellvane::workbench
