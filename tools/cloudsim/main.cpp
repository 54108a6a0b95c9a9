// cloudsim: a loopback stand-in for every outside cloud service Tellvane talks to.
//
//   cloudsim [--port 0] [--state-dir DIR] [--cache-dir DIR] [--latency realistic]
//
// The state folder keeps the request journal and what every produced audio holds; the cache
// folder (default <state>/tts-cache) keeps synthesised speech and may be shared between runs.
// `--latency realistic` gives every service the delays of latency.h's preset from the start.
// On start it prints one NAME=value line per endpoint variable that points Tellvane at it,
// then "CLOUDSIM_READY port=<port> state_dir=<dir>", and serves until it is stopped.

#include "cloudsim/account_service.h"
#include "cloudsim/asr_service.h"
#include "cloudsim/chat_service.h"
#include "cloudsim/control_routes.h"
#include "cloudsim/image_service.h"
#include "cloudsim/podcast_service.h"
#include "cloudsim/search_service.h"
#include "cloudsim/seedtts_service.h"
#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "cloudsim/update_service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// Prints the problem and the usage line to stderr and exits with status 2. It serves bad
// arguments, --help and a failed state folder alike.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "cloudsim: " << problem
            << "\nusage: cloudsim [--port N] [--state-dir DIR] [--cache-dir DIR]"
               " [--latency realistic]\n";
  std::exit(2);
}

// Port 0 is accepted and left to bind. "80x" or "70000" end the program through usage.
int parse_port(const std::string& text) {
  try {
    std::size_t used = 0;
    const int port = std::stoi(text, &used);
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  // Reached only when the text was not a whole number from 0 to 65535.
  usage("invalid port: " + text);
}

// mkdtemp replaces the XXXXXX in place, so the modified pattern is the new folder's path.
fs::path fresh_state_dir() {
  std::string pattern = (fs::temp_directory_path() / "cloudsim-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) usage("cannot create a state folder");
  return pattern;
}

} // namespace

int main(int argc, char** argv) {
  int port = 0;
  fs::path state_dir;
  fs::path cache_dir;
  std::string latency;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the argument after the flag; a flag that ends the command line is refused.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--port")
      port = parse_port(value());
    else if (arg == "--state-dir")
      state_dir = value();
    else if (arg == "--cache-dir")
      cache_dir = value();
    else if (arg == "--latency")
      latency = value();
    else if (arg == "--help" || arg == "-h")
      usage("a simulator of Tellvane's cloud services");
    else
      usage("unknown argument " + std::string(arg));
  }
  // Without --state-dir, each run gets a fresh folder under the system temp directory.
  if (state_dir.empty()) state_dir = fresh_state_dir();
  std::error_code ec;
  // An already existing folder is not an error here.
  fs::create_directories(state_dir, ec);
  // Made absolute so that the printed state_dir and the default cache folder do not depend on the
  // working directory.
  state_dir = fs::absolute(state_dir);
  if (cache_dir.empty()) cache_dir = state_dir / "tts-cache";
  fs::create_directories(cache_dir, ec);
  cache_dir = fs::absolute(cache_dir);

  cloudsim::Server server;
  int bound = 0;
  try {
    // Binding comes first because the bound port, which may differ from a requested 0, is passed
    // to SimContext.
    bound = server.bind(port);
  } catch (const std::exception& e) {
    std::cerr << "cloudsim: cannot listen on 127.0.0.1:" << port << ": " << e.what() << '\n';
    return 1;
  }

  cloudsim::SimContext sim(state_dir, cache_dir, bound);
  if (!latency.empty()) {
    try {
      // The flag's value is handed over as a preset, so any value except "realistic" ends in usage
      // with set's message.
      sim.latency.set(cloudsim::Json{{"preset", latency}});
    } catch (const std::invalid_argument& e) {
      usage(e.what());
    }
  }
  // Routes are registered once, before serving starts; the control routes come first.
  cloudsim::Router router;
  cloudsim::register_control_routes(router, sim);
  cloudsim::register_podcast_service(router, sim);
  cloudsim::register_seedtts_service(router, sim);
  cloudsim::register_image_services(router, sim);
  cloudsim::register_asr_service(router, sim);
  cloudsim::register_chat_service(router, sim);
  cloudsim::register_search_services(router, sim);
  cloudsim::register_account_service(router, sim);
  cloudsim::register_update_service(router, sim);

  // Endpoint lines go to stdout before the ready line, so a reader that waits for CLOUDSIM_READY
  // has already seen every variable.
  for (const auto& lines : {cloudsim::podcast_endpoint_lines(sim),
                            cloudsim::asr_endpoint_lines(sim), cloudsim::chat_endpoint_lines(sim)})
    for (const auto& [name, value] : lines)
      std::cout << name << '=' << value << '\n';
  for (const auto& [name, value] : cloudsim::image_endpoint_lines(sim))
    std::cout << name << '=' << value << '\n';
  for (const auto& [name, value] : cloudsim::seedtts_endpoint_lines(sim))
    std::cout << name << '=' << value << '\n';
  for (const auto& [name, value] : cloudsim::search_endpoint_lines(sim))
    std::cout << name << '=' << value << '\n';
  for (const auto& [name, value] : cloudsim::account_endpoint_lines(sim))
    std::cout << name << '=' << value << '\n';
  for (const auto& [name, value] : cloudsim::update_endpoint_lines(sim))
    std::cout << name << '=' << value << '\n';
  // std::endl flushes, so a process reading the pipe sees the ready line at once.
  std::cout << "CLOUDSIM_READY port=" << bound << " state_dir=" << state_dir.string() << std::endl;

  // Blocks here, serving until the program is stopped.
  server.run(router, sim);
}
