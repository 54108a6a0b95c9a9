#include "workbench/cloud/account_state.h"

#include "support/files.h"
#include "support/json_file.h"

#include <system_error>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

fs::path account_path(const fs::path& home) {
  return home / ACCOUNT_FILE_NAME;
}

Json read_object_or_empty(const fs::path& home) {
  auto parsed = json_file::read(account_path(home));
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

} // namespace

std::optional<Json> read_account(const fs::path& home) {
  Json account = read_object_or_empty(home);
  const auto token = account.find("token");
  if (token == account.end() || !token->is_string() || token->get<std::string>().empty())
    return std::nullopt;
  return account;
}

void write_account(const fs::path& home, const Json& account) {
  // The side file is made owner-only before a byte is written, so the token is never readable
  // by others, not even for the moment before the rename.
  files::write_atomic(account_path(home), json_file::dump(account) + "\n",
                      fs::perms::owner_read | fs::perms::owner_write);
}

void update_account(const fs::path& home, const Json& members) {
  Json account = read_object_or_empty(home);
  for (const auto& [key, value] : members.items())
    account[key] = value;
  write_account(home, account);
}

void remove_account(const fs::path& home) {
  std::error_code ignored;
  fs::remove(account_path(home), ignored);
}

std::optional<PendingPairing> AccountPairing::get() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void AccountPairing::set(PendingPairing pairing) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(pairing);
}

bool AccountPairing::note_status(const std::string& device_code, const std::string& status) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->device_code != device_code || pending_->last_status == status)
    return false;
  pending_->last_status = status;
  return true;
}

void AccountPairing::clear() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

} // namespace tellvane::workbench
