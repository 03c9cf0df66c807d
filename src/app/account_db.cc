/*
 * Keeps the registered accounts in one SQLite table and answers registration, login and lookup by
 * id from it. Statements run under mu_ after a check of db_, so a call made after Close gets an
 * error instead of using a null handle. Login and GetUser share selectUser and differ in the SQL
 * they pass and in whether they ask for the stored hash. The slow password work, hashing in
 * Register and verifying in Login, happens outside the lock.
 */
#include "app/account_db.h"

#include <chrono>
#include <cstdio>

#include "base/logger.h"
#include "base/password_hash.h"
#include "base/secure_random.h"

namespace korvel::app {
namespace {

const Error kDatabaseClosed = Error::New("sql: database is closed");
const Error kInvalidCredentials = Error::New("invalid email or password");

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS users ("
    "id TEXT PRIMARY KEY, "
    "email TEXT NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL, "
    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr char kInsertUser[] = "INSERT INTO users (id, email, password_hash) VALUES (?, ?, ?)";
// selectUser reads columns by position: 0 to 2 mean the same in both selects, and password_hash
// has to stay at 3. A query without that column must be run with a null password_hash pointer.
constexpr char kSelectByEmail[] =
    "SELECT id, email, created_at, password_hash FROM users WHERE email = ?";
constexpr char kSelectById[] = "SELECT id, email, created_at FROM users WHERE id = ?";

// SQLite's CURRENT_TIMESTAMP: "YYYY-MM-DD HH:MM:SS" in UTC.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // sscanf returns how many fields it converted, so "2024-05-01" without a time gives 3 and the
  // result is nullopt.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return std::nullopt;
  }
  // sys_days counts days from 1970-01-01 with no time zone involved, so the sum stays in UTC:
  // "1970-01-02 00:00:05" becomes 86405 seconds after the epoch.
  std::chrono::sys_days date = std::chrono::year{year} / month / day;
  return std::chrono::system_clock::time_point(date) + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second};
}

}  // namespace

Result<std::unique_ptr<AccountDB>> AccountDB::NewAccountDB(const std::string& path) {
  auto db = SqliteDatabase::Open(path);
  if (!db.ok()) return Wrapf(db.error(), "failed to open database");
  if (Error err = (*db)->Exec(kCreateTable)) return Wrapf(err, "failed to migrate database");
  return std::unique_ptr<AccountDB>(new AccountDB(std::move(*db)));
}

std::string AccountDB::UserID(std::string_view email) {
  // The address is hashed exactly as given, so a change of case gives another id.
  return "user_" + Sha256Hex(email).substr(0, 11);
}

Result<User> AccountDB::Register(std::string_view email, std::string_view password) {
  std::string id = UserID(email);
  // Hashing is slow on purpose; do it before taking the lock.
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  {
    std::lock_guard lock(mu_);
    if (!db_) return kDatabaseClosed;
    auto insert = db_->Prepare(kInsertUser);
    if (!insert.ok()) return Wrapf(insert.error(), "registration failed (email may already exist)");
    Error err = insert->BindText(1, id);
    if (!err) err = insert->BindText(2, email);
    if (!err) err = insert->BindText(3, *hash);
    if (!err) err = insert->Run();
    // Whatever made the insert fail gets this prefix, hence the "may"; the wrapped error tells the
    // actual cause.
    if (err) return Wrapf(err, "registration failed (email may already exist)");
  }
  Logf("[Auth] New user registered: {} ({})", email, id);
  // The time comes from this process's clock, while the row's created_at is filled in by SQLite,
  // so the two can differ slightly.
  return User{id, std::string(email), std::chrono::system_clock::now()};
}

Result<User> AccountDB::selectUser(std::string_view sql, std::string_view key,
                                   std::string* password_hash) {
  std::lock_guard lock(mu_);
  if (!db_) return kDatabaseClosed;
  auto select = db_->Prepare(sql);
  if (!select.ok()) return select.error();
  if (Error err = select->BindText(1, key)) return err;
  auto row = select->Step();
  if (!row.ok()) return row.error();
  if (!*row) return kNoRows;
  if (password_hash != nullptr) *password_hash = select->ColumnText(3);
  return User{select->ColumnText(0), select->ColumnText(1), parseTimestamp(select->ColumnText(2))};
}

Result<User> AccountDB::Login(std::string_view email, std::string_view password) {
  std::string password_hash;
  auto user = selectUser(kSelectByEmail, email, &password_hash);
  if (!user.ok()) {
    // An unknown address and a wrong password give the same error, while database failures pass
    // through unchanged.
    if (user.error().Is(kNoRows)) return kInvalidCredentials;
    return user.error();
  }
  if (!VerifyPassword(password_hash, password)) return kInvalidCredentials;
  Logf("[Auth] User logged in: {} ({})", user->Email, user->ID);
  return user;
}

Result<User> AccountDB::GetUser(std::string_view id) {
  return selectUser(kSelectById, id, nullptr);
}

void AccountDB::Close() {
  std::lock_guard lock(mu_);
  // Taking the lock first lets a running query finish before its database goes away.
  db_.reset();
}

}  // namespace korvel::app
