#include "common/ports.h"

#include "support/net.h"

#include <random>
#include <stdexcept>

namespace tellvane::testing {

int free_port_run(int count) {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rd);
    bool all_free = true;
    for (int i = 0; i < count && all_free; ++i)
      all_free = net::port_is_free("127.0.0.1", base + i);
    if (all_free) return base;
  }
  throw std::runtime_error("no run of free ports");
}

} // namespace tellvane::testing
