#pragma once

// The single-page application's entry page with the boot data it starts from, and the plain
// server-side page shown while the application has not been built.

#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::workbench {

// One object per channel, in display order: key, name, builtin, mode and the two cover switches.
// Also the answer of the channel list route.
Json templates_payload();

// The data the page starts from; built anew for every page so it follows channel and settings
// changes. "appVersion" only when the version is known; "demoMode" only when TELLVANE_DEMO is set
// to a yes.
Json boot_data(const std::optional<std::string>& version);

// "<script>window.APP_DATA={json};</script>". Non-ASCII text is kept as is; "<", ">" and "&" are
// written as JSON escapes so that no channel name or help text can close the script element.
std::string boot_script(const Json& data);

// The script placed right before the first "</head>", or in front of a page that has none.
std::string inject_boot_script(std::string_view page, std::string_view script);

// The entry page to answer: <static>/dist/index.html with the boot script, else the fallback
// page. Reads the current channels and the settings table at every call; `page_data`'s members
// join the boot data; a project list (the workbench page) is also drawn into the page as its
// first screen.
std::string render_entry_page(const std::filesystem::path& static_dir,
                              const std::optional<std::string>& version,
                              const Json& page_data = Json::object());

// The page shown when the built application is missing: channels, settings groups and keys.
std::string render_fallback_page(const Json& data);

} // namespace tellvane::workbench
