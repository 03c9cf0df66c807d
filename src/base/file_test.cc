#include "base/file.h"

#include <gtest/gtest.h>

#include <random>

#include "base/sqlite.h"

namespace korvel {
namespace {

// A folder whose name leaves ASCII and every ANSI code page at once, as a user
// profile folder may: Latin with accents, Cyrillic, a CJK character, an emoji.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(std::filesystem::is_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  const std::string dir_text_ =
      PathToUtf8(std::filesystem::temp_directory_path()) + "/korvel-Jörg-Пётр-雪-🔑-" +
      std::to_string(std::random_device{}());
  const std::filesystem::path dir_ = PathFromUtf8(dir_text_);
};

TEST_F(FileTest, Utf8PathsSurviveTheRoundTripThroughTheSystem) {
  EXPECT_EQ(PathToUtf8(dir_), dir_text_);
  const std::filesystem::path file = dir_ / PathFromUtf8("сессия.json");
  // Line ends stay as written: files are binary on every system.
  const std::string content = "{\n  \"flag\": \"🇺🇸\"\r\n}";
  ASSERT_FALSE(WriteWholeFile(file, content, 0644, false));
  auto back = ReadWholeFile(file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, content);
  EXPECT_EQ(std::filesystem::file_size(file), content.size());

  // Replacing keeps nothing of the old content.
  ASSERT_FALSE(WriteWholeFile(file, "x", 0600, true));
  EXPECT_EQ(*ReadWholeFile(file), "x");

  ASSERT_FALSE(RemoveFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FileTest, ErrorsNameTheFileInUtf8) {
  const std::filesystem::path missing = dir_ / PathFromUtf8("нет.json");
  auto read = ReadWholeFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Errno(), ENOENT);
  EXPECT_EQ(read.error().Message(),
            "open " + PathToUtf8(missing) + ": no such file or directory");
  EXPECT_NE(read.error().Message().find("нет.json"), std::string::npos);
  Error removed = RemoveFile(missing);
  EXPECT_EQ(removed.Message(), "remove " + PathToUtf8(missing) + ": no such file or directory");
}

TEST_F(FileTest, SqliteOpensADatabaseUnderTheSamePath) {
  const std::filesystem::path file = dir_ / PathFromUtf8("korvel-ß.db");
  auto db = SqliteDatabase::Open(PathToUtf8(file));
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_FALSE((*db)->Exec("CREATE TABLE t (v TEXT)"));
  db->reset();
  // The very file, not one under a mangled name beside it.
  EXPECT_GT(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
}  // namespace korvel
