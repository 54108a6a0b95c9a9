#pragma once

// What the workbench keeps of the cloud account: the account file in the user home (the device
// token, the user, the sync choice and the last configuration revision), and the one pairing
// that may be waiting for the user's confirmation.

#include "support/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tellvane::workbench {

inline constexpr const char* ACCOUNT_FILE_NAME = "tlvn_account.json";

// The account file's object when it holds a non-empty "token"; nothing otherwise (missing,
// unreadable, damaged): the user is then not signed in.
std::optional<Json> read_account(const std::filesystem::path& home);

// Replaces the account file whole with `account`, readable by the owner only: it holds the
// device token.
void write_account(const std::filesystem::path& home, const Json& account);

// Merges `members` into the current object (an empty one when unreadable) and writes it back.
void update_account(const std::filesystem::path& home, const Json& members);

// Deletes the account file; a file that cannot be removed is left as it is.
void remove_account(const std::filesystem::path& home);

struct PendingPairing {
  std::string device_code;
  std::string user_code;
  std::string last_status;
};

// A pairing started and not yet confirmed, expired or dropped; a restart forgets it.
class AccountPairing {
public:
  std::optional<PendingPairing> get() const;
  void set(PendingPairing pairing);
  // Records a newly seen status; false when it is the one seen last (or the pairing is gone).
  bool note_status(const std::string& device_code, const std::string& status);
  void clear();

private:
  mutable std::mutex mutex_;
  std::optional<PendingPairing> pending_;
};

} // namespace tellvane::workbench
