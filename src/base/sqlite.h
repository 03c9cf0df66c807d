#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace korvel {

// What a query that must yield one row reports when it yields none.
extern const Error kNoRows;  // "sql: no rows in result set"

// One prepared statement; finalized when destroyed. Parameters are bound, never
// pasted into the text.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds text to the 1-based parameter `index`.
  Error BindText(int index, std::string_view text);
  Error BindInt(int index, int64_t value);

  // Runs the statement one step: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Error Run();

  // Text of the 0-based result column; empty for NULL.
  std::string ColumnText(int column) const;

 private:
  friend class SqliteDatabase;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error lastError() const;
  sqlite3_stmt* stmt_ = nullptr;
};

// An open database file, usable from several threads (SQLite serialises access
// to the handle). Closed when destroyed.
class SqliteDatabase {
 public:
  // Opens the file, creating it when missing. The file may hold secrets, so a
  // new file is readable by its owner only and an existing one is made so.
  static Result<std::unique_ptr<SqliteDatabase>> Open(const std::string& path);

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Runs statements that take no parameters.
  Error Exec(const std::string& sql);
  Result<SqliteStatement> Prepare(std::string_view sql);

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace korvel
