#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/user.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace korvel::app {

// The local record of the accounts registered from this machine, in korvel.db.
// Passwords are kept as salted Argon2id hashes. Safe to use from several tasks.
class AccountDB {
 public:
  // Opens (or creates) the database file and its users table.
  static Result<std::unique_ptr<AccountDB>> NewAccountDB(const std::string& path);

  // Stores the account; its id depends on the e-mail address alone.
  Result<User> Register(std::string_view email, std::string_view password);
  // The stored user when the e-mail address and password match a row.
  Result<User> Login(std::string_view email, std::string_view password);
  // The stored user with that id, or kNoRows.
  Result<User> GetUser(std::string_view id);
  // Closes the database; later calls fail.
  void Close();

  // "user_" and the first 11 hexadecimal digits of the SHA-256 of the address.
  static std::string UserID(std::string_view email);

 private:
  explicit AccountDB(std::unique_ptr<SqliteDatabase> db) : db_(std::move(db)) {}
  Result<User> selectUser(std::string_view sql, std::string_view key, std::string* password_hash);

  std::mutex mu_;
  std::unique_ptr<SqliteDatabase> db_;  // null once closed
};

}  // namespace korvel::app
