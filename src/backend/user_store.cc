/*
 * Keeps accounts and tokens in SQLite and finds the account that a password or a token belongs to.
 * Registering creates the account row, authenticating finds it again, and a token issued for it
 * leads back to it through a join. One mutex guards the shared connection, while the costly
 * password hashing stays outside it. Expected refusals come back as named errors, so callers can
 * tell them from database failures.
 */
#include "backend/user_store.h"

#include <cstdint>

#include "base/base64.h"
#include "base/password_hash.h"
#include "base/secure_random.h"

namespace korvel::backend {

const Error kEmailTaken = Error::New("email already registered");
const Error kInvalidCredentials = Error::New("invalid email or password");
const Error kUnknownToken = Error::New("unknown token");

namespace {

// Runs at every Open and leaves existing tables as they are, so an edit here does not alter an old
// database file. NOCASE on the column governs both the UNIQUE rule and `email = ?`.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id TEXT PRIMARY KEY,"
    " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " password_hash TEXT NOT NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS tokens ("
    " token_hash TEXT PRIMARY KEY,"
    " account_id TEXT NOT NULL REFERENCES accounts(id),"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);";

constexpr char kSelectByEmail[] = "SELECT id, email, password_hash FROM accounts WHERE email = ?";
constexpr char kSelectByToken[] =
    "SELECT accounts.id, accounts.email FROM tokens JOIN accounts ON accounts.id = "
    "tokens.account_id"
    " WHERE tokens.token_hash = ?";
constexpr char kInsertAccount[] =
    "INSERT INTO accounts (id, email, password_hash) VALUES (?, ?, ?)";
constexpr char kInsertToken[] = "INSERT INTO tokens (token_hash, account_id) VALUES (?, ?)";

// `bytes` counts random bytes, not characters: 12 become 16 characters and 32 become 43.
Result<std::string> randomText(size_t bytes) {
  std::string raw(bytes, '\0');
  if (Error err = SecureRandom(raw.data(), raw.size())) return err;
  return Base64RawURLEncode(raw);
}

// Binds the values to the placeholders in order, starting at 1. The views need to last only until
// this returns, so a temporary string will do as an argument.
Error runInsert(SqliteDatabase& db, std::string_view sql,
                std::initializer_list<std::string_view> values) {
  auto insert = db.Prepare(sql);
  if (!insert.ok()) return insert.error();
  int index = 1;
  for (std::string_view value : values) {
    if (Error err = insert->BindText(index++, value)) return err;
  }
  return insert->Run();
}

}  // namespace

Result<std::unique_ptr<UserStore>> UserStore::Open(const std::string& path) {
  auto db = SqliteDatabase::Open(path);
  if (!db.ok()) return Wrapf(db.error(), "open database {}", path);
  if (Error err = (*db)->Exec(kSchema)) return Wrapf(err, "create tables in {}", path);
  auto dummy = HashPassword("not a password of anyone");
  if (!dummy.ok()) return dummy.error();
  return std::unique_ptr<UserStore>(new UserStore(std::move(*db), std::move(*dummy)));
}

// The caller must hold mu_. `sql` takes one parameter and yields id and email first; pass
// `password_hash` only with a query that has a third column, which kSelectByToken lacks. No match
// gives kNoRows, for the caller to translate.
Result<Account> UserStore::selectAccount(std::string_view sql, std::string_view key,
                                         std::string* password_hash) {
  auto select = db_->Prepare(sql);
  if (!select.ok()) return select.error();
  if (Error err = select->BindText(1, key)) return err;
  auto row = select->Step();
  if (!row.ok()) return row.error();
  if (!*row) return kNoRows;
  if (password_hash != nullptr) *password_hash = select->ColumnText(2);
  return Account{select->ColumnText(0), select->ColumnText(1)};
}

Result<Account> UserStore::Register(std::string_view email, std::string_view password) {
  auto hash = HashPassword(password);  // slow on purpose: outside the lock
  if (!hash.ok()) return hash.error();
  auto id = randomText(12);
  if (!id.ok()) return id.error();
  Account account{"u_" + *id, std::string(email)};

  std::lock_guard lock(mu_);
  auto existing = selectAccount(kSelectByEmail, email, nullptr);
  if (existing.ok()) return kEmailTaken;
  // Only kNoRows shows that the address is free; a failed lookup must not lead on to the insert.
  if (!existing.error().Is(kNoRows)) return existing.error();
  if (Error err = runInsert(*db_, kInsertAccount, {account.id, account.email, *hash})) return err;
  return account;
}

Result<Account> UserStore::Authenticate(std::string_view email, std::string_view password) {
  std::string hash;
  // The lock covers just the query, so the slow verification below does not hold up other calls.
  Result<Account> account = [&] {
    std::lock_guard lock(mu_);
    return selectAccount(kSelectByEmail, email, &hash);
  }();
  if (!account.ok()) {
    if (!account.error().Is(kNoRows)) return account.error();
    (void)VerifyPassword(dummy_hash_, password);
    // The same error as for a wrong password, so the reply does not tell the two apart.
    return kInvalidCredentials;
  }
  if (!VerifyPassword(hash, password)) return kInvalidCredentials;
  return account;
}

// The caller gets the only plain copy of the token, since the table receives its digest. Each call
// adds a row and leaves earlier tokens valid.
Result<std::string> UserStore::IssueToken(const Account& account) {
  auto token = randomText(32);
  if (!token.ok()) return token.error();
  std::lock_guard lock(mu_);
  if (Error err = runInsert(*db_, kInsertToken, {Sha256Hex(*token), account.id})) return err;
  return token;
}

Result<Account> UserStore::AccountForToken(std::string_view token) {
  std::lock_guard lock(mu_);
  // The digest has no salt, so hashing the presented token again gives the stored key.
  auto account = selectAccount(kSelectByToken, Sha256Hex(token), nullptr);
  if (!account.ok() && account.error().Is(kNoRows)) return kUnknownToken;
  return account;
}

}  // namespace korvel::backend
