// A workbench in a process of its own, so that a test can read the server's resident memory
// while it runs a job; its pipeline child is the command given instead of the real pipeline.
//
//   workbench_host <home> <port> <program> [arguments...]
//
// Makes one project ("load" in channel "load") and serves on 127.0.0.1:<port> until it is
// terminated.

#include "workbench/app.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tellvane;
  if (argc < 4) {
    std::fprintf(stderr, "usage: workbench_host <home> <port> <program> [arguments...]\n");
    return 2;
  }
  auto paths = workbench::AppPaths::for_home(argv[1], "/bin/true");
  paths.pipeline_command = std::vector<std::string>(argv + 3, argv + argc);
  workbench::App app(paths);
  if (!app.bind("127.0.0.1", std::stoi(argv[2]))) {
    std::fprintf(stderr, "cannot bind port %s\n", argv[2]);
    return 1;
  }
  app.start_up();
  app.state().db.create_project("load", "load");
  app.run();
  return 0;
}
