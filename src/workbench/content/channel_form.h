#pragma once

// A channel as the channel page edits it: the form read from manifest.json and prompt.md, and
// the manifest written back from a form. Only what the page can set survives a full update.

#include "support/json.h"

#include <string>

namespace tellvane::workbench::channel_form {

// What a write starts from: nothing for a new channel, the manifest on disk for an update.
struct Existing {
  const Json* manifest = nullptr; // the parsed manifest object, or nullptr when creating
};

// The manifest of a created (existing.manifest == nullptr) or fully updated channel.
Json build_manifest(const std::string& key, const Json& form, Existing existing);

// A copy of `manifest` with its voice members replaced by the form's (the only change the
// workbench makes to a built-in channel).
Json replace_voice_settings(const Json& manifest, const Json& form);

// The edit form of a channel from its manifest object and prompt text.
Json read_form(const std::string& key, const Json& manifest, const std::string& prompt,
               bool builtin);

// prompt.md of a new channel whose form left the prompt blank.
std::string default_prompt(const std::string& name);

} // namespace tellvane::workbench::channel_form
