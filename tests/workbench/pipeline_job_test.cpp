// A real production job through the workbench: the job runner starts our own executable in
// pipeline mode against the cloud simulator and relays its stage lines.

#include "common/cloudsim.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "storage/templates.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "workbench/app.h"

#include <gtest/gtest.h>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;

// The steps run in a fixed order: environment, templates and topic material on disk first, then
// start_up so the sync finds the folder, then the server thread, and only then the HTTP calls.
TEST(PipelineJob, StageLinesArriveAsEventsAndThePodcastIsWritten) {
  testing::TempDir home;
  testing::CloudSim sim;
  testing::ScopedEnv env;
  // The simulator's variables go into the scoped environment, which the child process started by
  // the job runner inherits, so its service calls reach the simulator.
  sim.export_variables(env);
  env.set("VIDEO_MAKER_HOME", home.path().string());
  env.set("VOLC_TTS_APP_KEY", "demo-app");
  env.set("VOLC_TTS_ACCESS_KEY", "demo-access");
  env.set("VOLC_TTS_ACTION", "3");
  fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home / "模板文件",
           fs::copy_options::recursive);
  // Two dialogue lines under the script heading give the audio step something to synthesize; the
  // folder path is the channel and topic that the sync later registers.
  testing::write_file(
      home / "产物/双人讲故事/渡口/content.md",
      "# 渡口\n\n## 对话脚本\n【男】老渡口还在吗？\n【女】还在，船工换了三代人。\n");

  // Templates are loaded before the App is built, so the channel named in the topic path is known
  // when start_up and the job route look it up.
  templates::load_templates(home / "模板文件");
  App app(AppPaths::for_home(home.path(), TELLVANE_EXECUTABLE));
  const int port = testing::free_port_run(1);
  ASSERT_TRUE(app.bind("127.0.0.1", port));
  app.start_up(); // registers the topic found on disk
  auto project = app.state().db.get_project_by_identity("渡口", "双人讲故事");
  ASSERT_TRUE(project) << "start-up sync registers topic folders";

  // run() blocks, so it gets its own thread; the yield loop keeps the first request from arriving
  // before the listener is up.
  std::thread server([&] { app.run(); });
  while (!app.is_running())
    std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::Request start;
  start.method = "POST";
  start.url = base + "/api/projects/" + std::to_string((*project)["id"].get<int>()) + "/jobs";
  start.body = R"({"steps": ["audio"]})";
  auto job = json_file::parse(http::perform(start).body);
  ASSERT_TRUE(job && job->contains("id"));

  http::Request events;
  events.url = base + "/api/jobs/" + std::to_string((*job)["id"].get<int>()) + "/events";
  // The events request returns only once the stream ends, so its timeout has to cover the child's
  // whole run.
  events.timeout_seconds = 120;
  const std::string stream = http::perform(events).body;
  EXPECT_NE(stream.find("--run-pipeline 渡口 --template 双人讲故事 --steps audio"),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find("[audio] 阶段开始"), std::string::npos) << stream;
  EXPECT_NE(stream.find("[audio] 阶段完成"), std::string::npos) << stream;
  // The record with an empty line and done set to true ends the stream, so its presence shows the
  // runner closed it normally.
  EXPECT_NE(stream.find(R"({"line":"","done":true})"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "产物/双人讲故事/渡口/audio/podcast.mp3"));

  // The stream can close before the job row leaves "running", so this polls for up to 100 × 50 ms
  // = 5 s before checking the final status.
  for (int i = 0; i < 100 && app.state().db.get_job((*job)["id"])->at("status") == "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app.state().db.get_job((*job)["id"])->at("status"), "succeeded");
  // stop() lets run() return, so the join that follows can finish.
  app.stop();
  server.join();
}

} // namespace
} // namespace tellvane::workbench
