#pragma once

// The workbench page drawn by the server: the page frame and the topic list, grouped by channel,
// written into the entry page so that the list can be read and its topics opened while the
// application's code is still loading. The application then draws the same markup, with the
// same global styles (web/src/frame.css), in its place.

#include "support/json.h"

#include <string>

namespace tellvane::workbench {

// `channels`: the channel list in display order (key, name); `projects`: the topic list in the
// order the page shows it (pinned first, then by the creator's order), each with id,
// topic_name, template and pinned. Every text is escaped for HTML.
std::string render_home_shell(const Json& channels, const Json& projects);

// `page` with `content` placed inside its empty application element; unchanged without one.
std::string fill_app_element(std::string_view page, std::string_view content);

} // namespace tellvane::workbench
