/*
 * Tests password hashing, the digest and the SQLite wrapper with the real libraries, the last on
 * database files in a temporary folder. The fixture makes that folder before each of its tests and
 * removes it with its contents afterwards, so no test sees another's database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/password_hash.h"
#include "base/secure_random.h"
#include "base/sqlite.h"

namespace korvel {
namespace {

TEST(PasswordHash, SaltedArgon2idThatVerifiesOnlyTheRightPassword) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a.ok() && b.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(a->rfind("$argon2id$v=19$", 0), 0u) << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_TRUE(VerifyPassword(*a, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*a, "correct horsE"));
  EXPECT_FALSE(VerifyPassword("not a hash", "correct horse"));
  // A bare digest of the right password is not in the encoded form, so it does not verify either.
  EXPECT_FALSE(VerifyPassword(Sha256Hex("correct horse"), "correct horse"));
}

TEST(Sha256Hex, KnownDigest) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class SqliteTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("korvel-sqlite-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(SqliteTest, CreatesAPrivateFileAndRunsBoundStatements) {
  std::string path = (dir_ / "t.db").string();
  auto db = SqliteDatabase::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
#ifndef _WIN32
  // Windows has no permission bits: the file takes its folder's protection.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)").ok());
  auto insert = (*db)->Prepare("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(insert.ok());
  // Pasted into the SQL, this quote would end the literal and start a second statement. Bound, it
  // is plain key text, and the query below finds the row by it.
  ASSERT_TRUE(insert->BindText(1, "key'; DROP TABLE t; --").ok());
  ASSERT_TRUE(insert->BindText(2, "value").ok());
  ASSERT_TRUE(insert->Run().ok());

  auto again = (*db)->Prepare("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(again->BindText(1, "key'; DROP TABLE t; --").ok());
  // The refusal also shows that the first insert stored exactly this key.
  EXPECT_EQ(again->Run().Message(), "UNIQUE constraint failed: t.k");

  auto select = (*db)->Prepare("SELECT v FROM t WHERE k = ?");
  ASSERT_TRUE(select->BindText(1, "key'; DROP TABLE t; --").ok());
  auto row = select->Step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(select->ColumnText(0), "value");
  // k is the primary key, so there is one matching row and the second step reports the end.
  EXPECT_FALSE(*select->Step());

  // A syntax error shows up when the statement is prepared, before any step.
  EXPECT_FALSE((*db)->Prepare("SELECT nope FROM").ok());
}

TEST_F(SqliteTest, OpenFailsClearlyForAnUnusablePath) {
  // The parent folder does not exist, and Open creates only the file.
  auto db = SqliteDatabase::Open((dir_ / "missing-dir" / "t.db").string());
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Message().find("no such file or directory"), std::string::npos)
      << db.error().Message();
}

}  // namespace
}  // namespace korvel
