#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ignore/ignore.h"
#include "support/temp_dir.h"

namespace ignore {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Patterns = std::vector<std::string>;

TEST(LoadTarnuignore, ReadsPatternsOfHandEditedFiles) {
  struct Case {
    std::string content;
    Patterns patterns;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"  invoice.pdf # customer copies  \n", {"invoice.pdf"}},
      {"a.txt\r\nb.txt\r\n", {"a.txt", "b.txt"}},
      {"a.txt\nlast line", {"a.txt", "last line"}},
      // One backslash escapes the "#"; two make an even run and the "#" starts a comment.
      {"\\#notes.txt\n", {"#notes.txt"}},
      {"a\\\\#b\n", {"a\\\\"}},
      {"\\\\\\#x\n", {"\\\\#x"}},
      {"path\\to\\x\n", {"path\\to\\x"}},
      {"\xE2\x80\x83"
       "caf\xC3\xA9.txt\xC2\xA0\n",
       {"caf\xC3\xA9.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".tarnuignore", c.content);
    EXPECT_EQ(load_tarnuignore(dir.path().string()), c.patterns) << c.content;
  }
}

TEST(LoadTarnuignore, TheFolderTextMayEndInASeparatorOrADot) {
  TempDir dir;
  write_file(dir / ".tarnuignore", "a.txt\n");
  const std::string folder = dir.path().string();
  for (const std::string& text : {folder, folder + "/", folder + "//", folder + "/."}) {
    EXPECT_EQ(load_tarnuignore(text), Patterns{"a.txt"}) << text;
  }
  ASSERT_TRUE(save_tarnuignore(folder + "/", {"b.txt"}).has_value());
  EXPECT_EQ(load_tarnuignore(folder), Patterns{"b.txt"});
}

TEST(LoadTarnuignore, UnreadableFilesIgnoreNothing) {
  TempDir missing;
  EXPECT_TRUE(load_tarnuignore(missing.path().string()).empty());

  TempDir not_text;
  write_file(not_text / ".tarnuignore", "a.txt\n\xFF\n");
  EXPECT_TRUE(load_tarnuignore(not_text.path().string()).empty());

  TempDir folder;
  std::filesystem::create_directory(folder / ".tarnuignore");
  EXPECT_TRUE(load_tarnuignore(folder.path().string()).empty());

  // A named pipe in its place would block a plain open until a writer came.
  TempDir pipe;
  ASSERT_EQ(::mkfifo((pipe / ".tarnuignore").c_str(), 0600), 0);
  EXPECT_TRUE(load_tarnuignore(pipe.path().string()).empty());
}

TEST(SaveTarnuignore, WritesHeaderAndEscapedPatternsThatReadBack) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"x#1", "  y  "}));
  const std::string content = read_file(dir / ".tarnuignore");
  ASSERT_TRUE(content.starts_with("# Tarnu ignore rules\n#"));
  const size_t body = content.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(content.substr(body + 2), "x\\#1\n  y  \n");
  EXPECT_EQ(load_tarnuignore(dir.path().string()), (Patterns{"x#1", "y"}));
}

TEST(SaveTarnuignore, EmptyListWritesTheThreeHeaderLinesAlone) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {}));
  const std::string content = read_file(dir / ".tarnuignore");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
  EXPECT_TRUE(content.ends_with("\n\n"));
  EXPECT_TRUE(load_tarnuignore(dir.path().string()).empty());
}

TEST(SaveTarnuignore, MissingFolderGivesTheBareSystemErrorText) {
  TempDir dir;
  const auto saved = save_tarnuignore((dir / "gone").string(), {"a"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ignore
