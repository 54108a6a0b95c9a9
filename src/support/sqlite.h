#pragma once

// A thin RAII layer over SQLite: connections, prepared statements with bound values, rows as
// JSON objects keyed by column name, and transactions that roll back unless committed.

#include "support/json.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tellvane::sqlite {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Connection {
public:
  // Opens (creating) the database file, with a busy timeout so concurrent writers wait for
  // each other instead of failing. Throws tellvane::Error on failure.
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  void exec(const std::string& sql);
  // Runs one statement and returns every row.
  std::vector<Json> query(const std::string& sql, const std::vector<Value>& params = {});
  std::optional<Json> query_one(const std::string& sql, const std::vector<Value>& params = {});
  // Runs one statement; returns the number of rows changed.
  int execute(const std::string& sql, const std::vector<Value>& params = {});

  sqlite3* handle() { return db_; }

private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT; rolled back when destroyed uncommitted (an exception passed by).
class Transaction {
public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  void commit();

private:
  Connection& connection_;
  bool done_ = false;
};

} // namespace tellvane::sqlite
