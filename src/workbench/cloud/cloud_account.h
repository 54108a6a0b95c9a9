#pragma once

// The client of the maker's cloud account service: device pairing, and the configuration
// revisions of one signed-in computer. Every call blocks; a failure of any kind arrives as a
// CloudAccountError whose code the caller can act on.

#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tellvane::workbench::cloud {

// A failure the service reported or the network caused. Kind business, so the workbench answers
// 502 unless the caller turns a particular code into something else.
class CloudAccountError : public Error {
public:
  CloudAccountError(std::string code, std::string message);
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

private:
  std::string code_;
  std::string message_;
};

// TLVN_CLOUD_BASE_URL (trimmed) when set, else the service's own address; no trailing "/".
std::string cloud_base_url();

// The confirmation page on the scheme and host of `base`, keeping the page's path, query and
// fragment: the page must open on the service this client talks to. An address without scheme
// or host stays as it is.
std::string rebase_url(const std::string& url, const std::string& base);

// This computer's network name, trimmed, at most 60 characters; "我的电脑" when there is none.
std::string device_name();

Json start_device_login(const std::string& device_name);
Json poll_device_login(const std::string& device_code);
Json config_status(const std::string& token);
Json set_config_sync(const std::string& token, bool enabled);
Json push_config(const std::string& token, std::optional<std::int64_t> base_revision,
                 const Json& files);
Json pull_config(const std::string& token, std::optional<std::int64_t> revision);

} // namespace tellvane::workbench::cloud
