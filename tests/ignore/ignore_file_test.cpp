/*
 * Checks reading and writing of the .tarnuignore file in a folder. Loading turns its lines into
 * patterns and gives an empty list for a file it cannot use; saving writes a header and escaped
 * patterns that loading can read back. Both keep to a bound of 2 MiB: a longer file is read up to
 * its last whole line within the bound, and a save that would lose patterns is refused. Repeated
 * loads of one folder also check that a kept result is dropped once the file changes.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ignore/ignore.h"
#include "support/temp_dir.h"

namespace ignore {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Patterns = std::vector<std::string>;

// "first.txt", then comment lines up to exactly `bytes` bytes in all.
std::string list_of(size_t bytes) {
  // These 10 bytes are there from the start, so the result has the asked size only for 10 bytes or
  // more.
  std::string text = "first.txt\n";
  while (text.size() < bytes) {
    // Each turn adds exactly this many bytes: "#", line - 2 times 'x', and the newline.
    const size_t line = std::min<size_t>(4096, bytes - text.size());
    // With one byte left, line - 2 would wrap round to a huge count, so a bare newline fills the
    // gap. For 4107 bytes: 10, then 4096, then this 1.
    if (line == 1) {
      text += '\n';
    } else {
      text.append("#").append(line - 2, 'x') += '\n';
    }
  }
  return text;
}

// Counts newlines, so a last line without one is not counted.
size_t lines_in(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(LoadTarnuignore, ReadsPatternsOfHandEditedFiles) {
  struct Case {
    std::string content;
    Patterns patterns;
  };
  // In the file, a\\#b has two backslashes, so the comment starts and both stay in the pattern;
  // \\\#x has three, so the last one is used up and \\#x remains. Backslashes not before a "#" are
  // left alone. The café case has an em space in front and a no-break space behind, both trimmed.
  // Its literal is split because "caf" would otherwise be read as more hex digits of the escape.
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
    // A fresh folder for each case, so no result kept for an earlier file can be served.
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
  // Saved under one spelling of the folder and loaded under another, after loads of both: the new
  // list must show in each case, whatever was kept before.
  ASSERT_TRUE(save_tarnuignore(folder + "/", {"b.txt"}).has_value());
  EXPECT_EQ(load_tarnuignore(folder), Patterns{"b.txt"});
}

TEST(LoadTarnuignore, UnreadableFilesIgnoreNothing) {
  TempDir missing;
  EXPECT_TRUE(load_tarnuignore(missing.path().string()).empty());

  TempDir not_text;
  // The byte FF cannot occur in UTF-8. The whole file is then dropped, including the good line
  // before it.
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

TEST(LoadTarnuignore, OnlyWholeLinesWithinTheBoundCountWithOneLineSaidPerState) {
  constexpr size_t kBound = kMaxTarnuignoreBytes;
  struct Case {
    std::string what;
    std::string content;
    Patterns patterns;
  };
  // "last.txt" takes 8 bytes, so the first file is exactly as long as the bound and its last line
  // counts without a newline. "edge.txt" and its newline take 9 and end exactly at the bound, so
  // that line is whole and only "after.txt" is lost.
  const Case cases[] = {
      {"ends at the bound", list_of(kBound - 8) + "last.txt", {"first.txt", "last.txt"}},
      {"a line ends at the bound",
       list_of(kBound - 9) + "edge.txt\nafter.txt\n",
       {"first.txt", "edge.txt"}},
      // Cut at the bound, "cut.txt" would be "cu", another name.
      {"a line crosses the bound", list_of(kBound - 2) + "cut.txt\n", {"first.txt"}},
      {"a list many times longer", list_of(4 * kBound) + "late.txt\n", {"first.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".tarnuignore", c.content);
    const bool longer = c.content.size() > kBound;
    // Three reads of an unchanged file share one capture, so a message repeated on each read would
    // be counted. A capture has to be fetched before the next one starts.
    testing::internal::CaptureStderr();
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(load_tarnuignore(dir.path().string()), c.patterns) << c.what;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_in(said), longer ? 1u : 0u) << c.what << ": " << said;
    if (!longer) continue;
    EXPECT_EQ(said, "[ignore] " + (dir / ".tarnuignore").string() +
                        " is longer than 2 MiB: the patterns after its first 2 MiB are not "
                        "applied\n")
        << c.what;

    // Another state of the file is said once more.
    write_file(dir / ".tarnuignore", "again.txt\n" + c.content);
    // The added line changes the size and the content, which makes it a new state: one more
    // message, but again only one for two reads.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_tarnuignore(dir.path().string()).front(), "again.txt") << c.what;
    EXPECT_EQ(load_tarnuignore(dir.path().string()).front(), "again.txt") << c.what;
    EXPECT_EQ(lines_in(testing::internal::GetCapturedStderr()), 1u) << c.what;
  }
}

// What was read before is given again only while the file is the very same: right after
// a change, when a second write may leave the times as they were, and once the file's
// state has stood a while.
TEST(LoadTarnuignore, EveryEditCountsAtOnce) {
  struct Edit {
    std::string what;
    std::function<void(const TempDir&)> apply;
    Patterns patterns;
  };
  // "b.txt" is as long as "a.txt", so the first edit cannot be told by size. The last two must
  // give an empty list and not the patterns read earlier.
  const Edit edits[] = {
      {"rewritten in place, same size",
       [](const TempDir& dir) { write_file(dir / ".tarnuignore", "b.txt\n"); },
       {"b.txt"}},
      {"rewritten in place, longer",
       [](const TempDir& dir) { write_file(dir / ".tarnuignore", "a.txt\nb.txt\n"); },
       {"a.txt", "b.txt"}},
      {"saved from the page",
       [](const TempDir& dir) {
         ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"c.txt"}).has_value());
       },
       {"c.txt"}},
      {"removed", [](const TempDir& dir) { std::filesystem::remove(dir / ".tarnuignore"); }, {}},
      {"made not text",
       [](const TempDir& dir) { write_file(dir / ".tarnuignore", "a.tx\xFF\n"); },
       {}},
  };
  // The first round edits right after writing, when file times may be too coarse to differ; the
  // second waits first, so that the file has stood for a while.
  for (const bool settled : {false, true}) {
    for (const auto& edit : edits) {
      TempDir dir;
      write_file(dir / ".tarnuignore", "a.txt\n");
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(load_tarnuignore(dir.path().string()), Patterns{"a.txt"}) << edit.what;
      // The second load may be answered from what the first one kept, and has to give the same
      // list.
      EXPECT_EQ(load_tarnuignore(dir.path().string()), Patterns{"a.txt"}) << edit.what;
      edit.apply(dir);
      EXPECT_EQ(load_tarnuignore(dir.path().string()), edit.patterns)
          << edit.what << (settled ? ", after the file stood" : ", at once");
    }
  }
}

TEST(SaveTarnuignore, WritesHeaderAndEscapedPatternsThatReadBack) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"x#1", "  y  "}));
  const std::string content = read_file(dir / ".tarnuignore");
  ASSERT_TRUE(content.starts_with("# Tarnu ignore rules\n#"));
  // The header ends at the first empty line, so the patterns start two bytes after this position.
  const size_t body = content.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(content.substr(body + 2), "x\\#1\n  y  \n");
  // Spaces around a pattern are written as given but trimmed on reading, so "  y  " comes back as
  // "y", while the escaped "#" comes back unchanged.
  EXPECT_EQ(load_tarnuignore(dir.path().string()), (Patterns{"x#1", "y"}));
}

TEST(SaveTarnuignore, EmptyListWritesTheThreeHeaderLinesAlone) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {}));
  const std::string content = read_file(dir / ".tarnuignore");
  // Two comment lines and the empty line that ends the header.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
  EXPECT_TRUE(content.ends_with("\n\n"));
  EXPECT_TRUE(load_tarnuignore(dir.path().string()).empty());
}

TEST(SaveTarnuignore, MissingFolderGivesTheBareSystemErrorText) {
  TempDir dir;
  const auto saved = save_tarnuignore((dir / "gone").string(), {"a"});
  ASSERT_FALSE(saved);
  // The folder is not created, and the message has no path in it.
  EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
}

// A list longer than the reader reads would lose its end unseen: it is refused, and the
// file in place stays as it was.
TEST(SaveTarnuignore, AListLongerThanTheBoundIsRefused) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {}));
  // Saving an empty list measures the header, so the sizes below stay right if its text changes.
  const size_t header = read_file(dir / ".tarnuignore").size();
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"old.txt"}));

  // One byte is left for the newline after the pattern: header, pattern and newline together are
  // exactly 2097152 bytes, the largest file that may be saved.
  const std::string fits(kMaxTarnuignoreBytes - header - 1, 'x');
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {fits}).has_value());
  EXPECT_EQ(load_tarnuignore(dir.path().string()), Patterns{fits});

  // Puts a short list back, so that the load at the end can tell a refused save from one that
  // wrote something.
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"old.txt"}));
  const auto refused = save_tarnuignore(dir.path().string(), {fits + "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The ignore list is too long to save: it takes 2097153 bytes, and only the first "
            "2 MiB (2097152 bytes) of an ignore file are read");
  EXPECT_EQ(load_tarnuignore(dir.path().string()), Patterns{"old.txt"});
}

// The editor was shown the patterns of the first 2 MiB only: saving its list would drop
// the rest of the user's file.
TEST(SaveTarnuignore, AFileLongerThanTheBoundIsLeftAsItIs) {
  TempDir dir;
  // Nine bytes over the bound, all in the last line, which a load would not return.
  const std::string content = list_of(kMaxTarnuignoreBytes) + "late.txt\n";
  write_file(dir / ".tarnuignore", content);
  const auto refused = save_tarnuignore(dir.path().string(), {"first.txt", "new.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir / ".tarnuignore").string() +
                                 " was left as it is: it is longer than 2 MiB, and only its "
                                 "first 2 MiB were read, so saving the list would lose the "
                                 "rest. Shorten it in a text editor");
  EXPECT_EQ(read_file(dir / ".tarnuignore"), content);
}

}  // namespace
}  // namespace ignore
