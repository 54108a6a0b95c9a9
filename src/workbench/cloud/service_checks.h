#pragma once

// "测试连接" on the settings page: the cheapest authenticated call each service documents, so a
// wrong key shows up while the user is typing it rather than when a paid production fails.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::workbench {

struct ServiceCheckInfo {
  std::string_view group; // the settings group whose keys it checks
  std::string_view cost;  // what one check spends, in the user's words; empty when free
};

// The groups that have a check, in the settings page's order.
const std::vector<ServiceCheckInfo>& service_checks();

struct ServiceCheckOutcome {
  bool ok = false;
  std::string message; // never holds a key
};

// Checks `group` with `values` (the group's settings, typed or saved). Nothing for a group
// without a check. Waits at most a few seconds and never retries.
std::optional<ServiceCheckOutcome> check_service(std::string_view group,
                                                 const std::map<std::string, std::string>& values);

} // namespace tellvane::workbench
