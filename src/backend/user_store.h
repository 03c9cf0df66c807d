#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"

namespace korvel::backend {

struct Account {
  std::string id;
  std::string email;  // as registered
};

// Refusals with their own identity, so that handlers can choose the status.
extern const Error kEmailTaken;          // "email already registered"
extern const Error kInvalidCredentials;  // "invalid email or password"
extern const Error kUnknownToken;        // "unknown token"

// Accounts and sign-in tokens in one SQLite file. Passwords are kept as salted
// Argon2id hashes and tokens only as their SHA-256 digests, so the file gives
// away neither. E-mail addresses are unique without regard to ASCII letter case.
class UserStore {
 public:
  static Result<std::unique_ptr<UserStore>> Open(const std::string& path);

  Result<Account> Register(std::string_view email, std::string_view password);
  Result<Account> Authenticate(std::string_view email, std::string_view password);
  // A fresh random token for the account.
  Result<std::string> IssueToken(const Account& account);
  Result<Account> AccountForToken(std::string_view token);

 private:
  UserStore(std::unique_ptr<SqliteDatabase> db, std::string dummy_hash)
      : db_(std::move(db)), dummy_hash_(std::move(dummy_hash)) {}
  Result<Account> selectAccount(std::string_view sql, std::string_view key,
                                std::string* password_hash);

  std::mutex mu_;  // serialises statements, so check-then-insert is atomic
  std::unique_ptr<SqliteDatabase> db_;
  // Verified against when the address is unknown, so that a reply's timing does
  // not tell which addresses have accounts.
  std::string dummy_hash_;
};

}  // namespace korvel::backend
