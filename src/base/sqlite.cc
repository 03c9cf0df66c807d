/*
 * Wraps an SQLite connection and its prepared statements so that destructors release the handles
 * and failures come back as error values. A database prepares a statement from SQL text; the
 * statement has its parameters bound, is stepped row by row, and has its columns read while a row
 * is current. Error text belongs to the connection and is replaced by later calls, so it is
 * fetched right after the call that failed.
 */
#include "base/sqlite.h"

#include "base/file.h"

namespace korvel {

const Error kNoRows = Error::New("sql: no rows in result set");

namespace {

Error errorOf(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

}  // namespace

// The source keeps a null handle, which sqlite3_finalize ignores, so destroying it is harmless.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its pointer is overwritten, or it would
    // leak.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

Error SqliteStatement::lastError() const { return errorOf(sqlite3_db_handle(stmt_)); }

Error SqliteStatement::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
  // live until Step.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return lastError();
  }
  return {};
}

Error SqliteStatement::BindInt(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return lastError();
  return {};
}

Result<bool> SqliteStatement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError();
}

Error SqliteStatement::Run() {
  for (;;) {
    auto row = Step();
    // Rows, if there are any, are stepped over unread; the first error ends the run.
    if (!row.ok()) return row.error();
    if (!*row) return {};
  }
}

std::string SqliteStatement::ColumnText(int column) const {
  // The text is asked for before its size, because this call may convert the value: the integer 42
  // becomes "42", and the size is then 2. Using the size also keeps zero bytes inside the text.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::unique_ptr<SqliteDatabase>> SqliteDatabase::Open(const std::string& path) {
  // SQLite creates a missing file with the default mode; create it first so that
  // it never exists with wider access.
  if (Error err = CreatePrivateFile(PathFromUtf8(path))) return err;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // The message is read first, since closing ends the handle.
    Error err = db ? errorOf(db) : Error::New(sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  // Another process may hold the file for a moment (a second instance, a backup).
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db));
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

Error SqliteDatabase::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error err = Error::New(message ? message : sqlite3_errmsg(db_));
    // SQLite allocated the message, so it is freed with SQLite's own function, after its last use.
    sqlite3_free(message);
    return err;
  }
  return {};
}

Result<SqliteStatement> SqliteDatabase::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so the view need not be terminated.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return errorOf(db_);
  }
  return SqliteStatement(stmt);
}

}  // namespace korvel
