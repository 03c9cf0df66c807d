/*
 * Runs AccountDB against real SQLite files in a temporary directory, covering registration, login,
 * lookup, closing and failures to open. The fixture opens a fresh store for each test, and
 * storedHash looks into the same file from outside the class. Exact error and log texts are
 * compared, so rewording a message in the store means changing it here too.
 */
#include "app/account_db.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/secure_random.h"
#include "tests/support/temp_dir.h"

namespace korvel::app {
namespace {

class AccountDBTest : public ::testing::Test {
 protected:
  // The order of these three members matters: path_ is built from temp_ and db_ from path_.
  // Destruction runs in reverse, so the store is closed before temp_ goes.
  testing::TempDir temp_;
  std::string path_ = (temp_.path() / "korvel.db").string();
  std::unique_ptr<AccountDB> db_ = AccountDB::NewAccountDB(path_).value();

  // The password_hash column of the row for `email`.
  std::string storedHash(const std::string& email) {
    // A second connection reads the hash from the file while db_ is still open, since AccountDB
    // itself never hands it out.
    auto raw = SqliteDatabase::Open(path_);
    auto select = (*raw)->Prepare("SELECT password_hash FROM users WHERE email = ?");
    EXPECT_TRUE(select->BindText(1, email).ok());
    EXPECT_TRUE(*select->Step());
    return select->ColumnText(0);
  }
};

TEST_F(AccountDBTest, RegisterStoresASaltedHashAndLogsOnce) {
  LogCapture log;
  auto user = db_->Register("a@example.com", "secret");
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(user->ID, "user_" + Sha256Hex("a@example.com").substr(0, 11));
  // "user_" has 5 characters and the hash part 11, which makes 16.
  EXPECT_EQ(user->ID.size(), 16u);
  EXPECT_TRUE(user->CreatedAt.has_value());

  std::string hash = storedHash("a@example.com");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("secret"), std::string::npos);
  EXPECT_NE(hash, Sha256Hex("secret"));

  auto again = db_->Register("a@example.com", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "registration failed (email may already exist): UNIQUE constraint failed: users.email");
  // The capture has been running since before both calls, so a single entry also shows that the
  // refused registration logged nothing.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"[Auth] New user registered: a@example.com (" +
                                                     user->ID + ")"});
}

TEST_F(AccountDBTest, AddressesDifferingInCaseAreTwoAccounts) {
  auto lower = db_->Register("a@example.com", "x");
  auto upper = db_->Register("A@example.com", "x");
  ASSERT_TRUE(lower.ok() && upper.ok());
  EXPECT_NE(lower->ID, upper->ID);
}

TEST_F(AccountDBTest, LoginChecksThePasswordAndGetUserFindsTheRow) {
  auto registered = db_->Register("a@example.com", "secret");
  ASSERT_TRUE(registered.ok());
  // Capturing starts after Register, which keeps its message out of the comparison at the end.
  LogCapture log;
  // A wrong password, an unknown address and an address in another case must be indistinguishable
  // to the caller.
  for (auto [email, password] :
       {std::pair{"a@example.com", "wrong"}, std::pair{"nobody@example.com", "secret"},
        std::pair{"A@example.com", "secret"}}) {
    auto user = db_->Login(email, password);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().Message(), "invalid email or password") << email << " " << password;
  }
  auto user = db_->Login("a@example.com", "secret");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->ID, registered->ID);
  EXPECT_TRUE(user->CreatedAt.has_value());
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"[Auth] User logged in: a@example.com (" +
                                                     registered->ID + ")"});

  EXPECT_EQ(db_->GetUser(registered->ID)->Email, "a@example.com");
  // This id has the right shape, 5 plus 11 characters, but no row carries it.
  EXPECT_TRUE(db_->GetUser("user_00000000000").error().Is(kNoRows));
}

TEST_F(AccountDBTest, ClosedStoreRefusesCalls) {
  db_->Close();
  EXPECT_EQ(db_->Register("a@example.com", "x").error().Message(), "sql: database is closed");
}

TEST(AccountDB, OpenFailuresNameTheStep) {
  testing::TempDir temp;
  // The directory "no" does not exist and SQLite creates files, not directories, so opening is the
  // step that fails.
  auto missing_dir = AccountDB::NewAccountDB((temp.path() / "no" / "korvel.db").string());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().Message().rfind("failed to open database: ", 0), 0u);

  {  // a file that is not a database
    std::string path = (temp.path() / "junk.db").string();
    FILE* f = fopen(path.c_str(), "w");
    fputs("this is not a database file, just some text that is long enough to matter......", f);
    fclose(f);
    // SQLite does not read the file's header until the first statement needs it, so the error
    // appears at CREATE TABLE and carries the migration prefix.
    auto junk = AccountDB::NewAccountDB(path);
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error().Message(), "failed to migrate database: file is not a database");
  }
}

}  // namespace
}  // namespace korvel::app
