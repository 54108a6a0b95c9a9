#include "support/sqlite.h"

#include "support/error.h"

#include <sqlite3.h>

namespace tellvane::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 15000;

// A full disk is the user's to fix, not a fault of the program: the message says what to do.
const char* const kDiskFull =
    "数据库写入失败：磁盘空间不足，请清理磁盘空间后重试（已保存的数据未受影响）";

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  if (db && sqlite3_errcode(db) == SQLITE_FULL) throw Error(ErrorKind::unavailable, kDiskFull);
  throw Error(ErrorKind::internal, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3* db, const std::string& sql, const std::vector<Value>& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    fail(db, "sqlite prepare");
  Statement stmt(raw);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>)
            return sqlite3_bind_null(raw, index);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return sqlite3_bind_int64(raw, index, v);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(raw, index, v);
          else
            return sqlite3_bind_text(raw, index, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) fail(db, "sqlite bind");
  }
  return stmt;
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
  case SQLITE_INTEGER:
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
  case SQLITE_FLOAT:
    return sqlite3_column_double(stmt, i);
  case SQLITE_TEXT: {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  }
  case SQLITE_NULL:
    return nullptr;
  default: {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, i));
    return std::string(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  }
  }
}

} // namespace

Connection::Connection(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.string().c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(ErrorKind::internal, "无法打开数据库 " + file.string() + "：" + message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Connection::~Connection() {
  sqlite3_close(db_);
}

void Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    if (rc == SQLITE_FULL) throw Error(ErrorKind::unavailable, kDiskFull);
    throw Error(ErrorKind::internal, "sqlite exec: " + text);
  }
}

std::vector<Json> Connection::query(const std::string& sql, const std::vector<Value>& params) {
  Statement stmt = prepare(db_, sql, params);
  std::vector<Json> rows;
  const int columns = sqlite3_column_count(stmt.get());
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db_, "sqlite step");
    Json row = Json::object();
    for (int i = 0; i < columns; ++i)
      row[sqlite3_column_name(stmt.get(), i)] = column_value(stmt.get(), i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<Json> Connection::query_one(const std::string& sql,
                                          const std::vector<Value>& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int Connection::execute(const std::string& sql, const std::vector<Value>& params) {
  Statement stmt = prepare(db_, sql, params);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(db_, "sqlite step");
  return sqlite3_changes(db_);
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      connection_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  done_ = true;
}

} // namespace tellvane::sqlite
