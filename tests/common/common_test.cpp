#include "common/common.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono;

TEST(PathText, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one invalid sequence, not two.
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A surrogate encoded in UTF-8 is invalid byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Runs of ASCII around valid and invalid sequences.
      {"a-long-ascii-run\xC3\xA9"
       "then-more\xFF",
       "a-long-ascii-run\xC3\xA9"
       "then-more\xEF\xBF\xBD"},
      {"\x7F\x80", "\x7F\xEF\xBF\xBD"},
      // A sequence at every place of an eight-byte run, and one cut at its end.
      {"abcdefg\xC3\xA9hijklmnop", "abcdefg\xC3\xA9hijklmnop"},
      {"abcdefgh\xFFijklmnop", "abcdefgh\xEF\xBF\xBDijklmnop"},
      {"abcdefghijklmno\xC3", "abcdefghijklmno\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

TEST(PathText, FinalComponentAndParent) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/home/u/file.txt", "file.txt", "/home/u"},
      {"/home/u/dir/", "dir", "/home/u"},
      {"file.txt", "file.txt", ""},
      {"/file", "file", "/"},
      {"a/b/.", "b", "a"},
      {"a/..", std::nullopt, "a"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // Repeated separators and "." count as nothing, except a "." that comes first.
      {"a//b/./c", "c", "a/b"},
      {"//x//y//", "y", "/x"},
      {"./a", "a", "."},
      {"./.", std::nullopt, ""},
      {"/x/.hidden/a.pdf", "a.pdf", "/x/.hidden"},
      {"/x/../a.pdf", "a.pdf", "/x/.."},
      {"x/y/a.pdf", "a.pdf", "x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    const auto parent = parent_of(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent)
        << c.path;
  }
}

// Texts joined as their paths join them, every kind of end and start included.
TEST(PathText, JoinedLikePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a", "b"},  {"/a/", "b"}, {"", "b"},      {"/", "b"},     {"a", "/abs"},  {"/a", "/"},
      {"a", ""},    {"a/", ""},   {"", ""},       {"a/..", "b"},  {"a/.", "b/c"}, {".", "b"},
      {"a//", "b"}, {"a", "./b"}, {"a", "../b/"}, {"/x", "y//z"},
  };
  for (const auto& [base, tail] : cases) {
    EXPECT_EQ(joined_path(base, tail), (std::filesystem::path(base) / tail).native())
        << base << " + " << tail;
  }
}

// A stored folder and the parent of a file in it meet as texts, whichever way the
// folder was written.
TEST(PathText, FolderTextIsTheFormOfAParent) {
  struct Case {
    std::string path;
    std::string folder;
  };
  const Case cases[] = {
      {"/x/Downloads", "/x/Downloads"},
      {"/x/Downloads/", "/x/Downloads"},
      {"/x/Downloads//", "/x/Downloads"},
      {"/x//Downloads/./", "/x/Downloads"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"Downloads/", "Downloads"},
      {"./Downloads/", "./Downloads"},
      // ".." is kept: only a look at the file system could say where it leads.
      {"/x/../Downloads/", "/x/../Downloads"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_text(c.path), c.folder) << c.path;
    if (c.path.empty()) continue;  // "" joined with a name would be another folder, "/"
    EXPECT_EQ(path_text(*parent_of(std::filesystem::path(c.path) / "a.pdf")), c.folder) << c.path;
  }
}

// What a replacement puts in is never searched again, so a value holding the placeholder
// (a file named "{file}.pdf", say) stays as it is.
TEST(Templates, ReplaceAllFillsEachPlaceholderOnceFromTheLeft) {
  struct Case {
    std::string text;
    std::string_view placeholder;
    std::string_view value;
    std::string filled;
  };
  const Case cases[] = {
      {"{a}-{a}{a}", "{a}", "x", "x-xx"},
      {"{a}", "{a}", "<{a}>", "<{a}>"},
      {"{a}{a}", "{a}", "", ""},
      {"{{a}}", "{a}", "a", "{a}"},
      {"no placeholder", "{a}", "x", "no placeholder"},
      {"{a}", "", "x", "{a}"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    replace_all(text, c.placeholder, c.value);
    EXPECT_EQ(text, c.filled) << c.text << " with " << c.placeholder << "=" << c.value;
  }
}

TEST(FileName, StemAndExtension) {
  struct Case {
    std::string name;
    std::string stem;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"photo.jpg", "photo", "jpg"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {"notes.", "notes", ""},
      {".profile", ".profile", std::nullopt},
      {"README", "README", std::nullopt},
      {"..x", ".", "x"},
  };
  for (const auto& c : cases) {
    const NameParts parts = split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(
        parts.extension ? std::optional<std::string>(std::string(*parts.extension)) : std::nullopt,
        c.extension)
        << c.name;
  }
}

TEST(FileName, FittedNameCutsTheStemThenTheSuffixAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += e_acute;  // 254 bytes
  struct Case {
    std::string stem;
    std::string suffix;
    std::string name;
  };
  const Case cases[] = {
      {"photo", " (1).jpg", "photo (1).jpg"},
      {std::string(247, 'a'), " (1).txt", std::string(247, 'a') + " (1).txt"},
      {std::string(251, 'a'), " (1).txt", std::string(247, 'a') + " (1).txt"},
      {std::string(251, 'a'), " (10).txt", std::string(246, 'a') + " (10).txt"},
      // 247 bytes would end inside a character: 123 whole ones are kept.
      {accents, " (1).txt", accents.substr(0, 246) + " (1).txt"},
      // A suffix too long by itself is cut at its end, never inside a character.
      {"stem", std::string(260, 's'), std::string(255, 's')},
      {"a", " (1)." + std::string(253, 'e'), " (1)." + std::string(250, 'e')},
      {"a", " (1).e" + accents, " (1).e" + accents.substr(0, 248)},
  };
  for (const auto& c : cases) {
    const std::string name = fitted_name(c.stem, c.suffix);
    EXPECT_EQ(name, c.name) << c.stem.size() << " + " << c.suffix;
    EXPECT_TRUE(is_valid_utf8(name));
  }
}

TEST(Unicode, FullCaseMappingAndWhiteSpace) {
  EXPECT_EQ(to_lower("JPEG"), "jpeg");
  EXPECT_EQ(to_lower("\xC3\x84RGER"), "\xC3\xA4rger");  // ÄRGER
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");                                        // straße
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                // İ lower-cases to two code points
  EXPECT_EQ(trim_white_space("\xE2\x80\x83 jpg\t\n"), "jpg");  // em space
  EXPECT_EQ(trim_white_space(" \xC2\xA0"), "");                // no-break space
  // The six ASCII white-space characters, alone and beside non-ASCII ones; the ASCII
  // separators U+001C to U+001F are not white space.
  EXPECT_EQ(trim_white_space("\t\n\v\f\r jpg \r\f\v\n\t"), "jpg");
  EXPECT_EQ(trim_white_space("\t\xC2\xA0 jpg\xE2\x80\x83\n"), "jpg");
  EXPECT_EQ(trim_white_space("\x1Cjpg\x1F"), "\x1Cjpg\x1F");
  EXPECT_EQ(trim_white_space(" j p g "), "j p g");
  EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(Unicode, ShownNamesMarkBidirectionalControlsAndIsolateWhatIsNotAscii) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"a.pdf", "a.pdf"},
      {"", ""},
      {"invoice\u202Egnp.exe", "\u2068invoice\u27E8U+202E\u27E9gnp.exe\u2069"},
      // Every control of the bidirectional algorithm, and the characters on either side of
      // their ranges, which stay as they are.
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "\u2068\u27E8U+061C\u27E9\u27E8U+200E\u27E9\u27E8U+200F\u27E9\u27E8U+202A\u27E9"
       "\u27E8U+202B\u27E9\u27E8U+202C\u27E9\u27E8U+202D\u27E9\u27E8U+2066\u27E9"
       "\u27E8U+2067\u27E9\u27E8U+2068\u27E9\u27E8U+2069\u27E9\u2069"},
      {"\u200D\u2029\u202F\u2065\u206A", "\u2068\u200D\u2029\u202F\u2065\u206A\u2069"},
      {"\u05E9\u05DC\u05D5\u05DD.pdf", "\u2068\u05E9\u05DC\u05D5\u05DD.pdf\u2069"},
      {"caf\xC3\xA9\xFF", "\u2068caf\u00E9\uFFFD\u2069"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.name;
}

TEST(Rfc3339, WritesOnlyTheFractionDigitsNeeded) {
  const UtcTime base = sys_days{2024y / May / 1} + 10h + 20min + 30s;
  EXPECT_EQ(format_rfc3339(base, UtcSuffix::kZ), "2024-05-01T10:20:30Z");
  EXPECT_EQ(format_rfc3339(base + 12ms, UtcSuffix::kZ), "2024-05-01T10:20:30.012Z");
  EXPECT_EQ(format_rfc3339(base + 12us, UtcSuffix::kZ), "2024-05-01T10:20:30.000012Z");
  EXPECT_EQ(format_rfc3339(base + 12ns, UtcSuffix::kZ), "2024-05-01T10:20:30.000000012Z");
  EXPECT_EQ(format_rfc3339(base + 123ms, UtcSuffix::kZeroOffset), "2024-05-01T10:20:30.123+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRefusesOtherForms) {
  const UtcTime base = sys_days{2024y / May / 1} + 10h + 20min + 30s;
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:20:30+00:00"), base);
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:20:30.5+02:00"), base + 500ms);
  EXPECT_EQ(parse_rfc3339("2024-05-01t10:20:30z"), base);
  for (const char* bad : {"2024-05-01", "2024-02-30T00:00:00Z", "2024-05-01T10:20:30",
                          "2024-05-01T25:00:00Z", "yesterday", "2024-05-01T10:20:30Z junk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// Four-digit years reach far past the nanoseconds of UtcTime; such a time is placed
// against its range, never converted into it, and the range's own ends are exact.
TEST(Rfc3339, PlacesTimesBeyondTheClocksRange) {
  struct Case {
    const char* text;
    TimeRange range;
    UtcTime time;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59.999999999Z", TimeRange::kAfter, UtcTime::max()},
      {"0000-01-01T00:00:00-23:59", TimeRange::kBefore, UtcTime::min()},
      {"0001-01-01T00:00:00Z", TimeRange::kBefore, UtcTime::min()},
      {"2262-04-11T23:47:16.854775808Z", TimeRange::kAfter, UtcTime::max()},
      {"2262-04-11T23:47:16.854775807Z", TimeRange::kWithin, UtcTime::max()},
      {"2262-04-12T01:47:16.854775807+02:00", TimeRange::kWithin, UtcTime::max()},
      {"2262-04-11T23:47:16.854775807-00:01", TimeRange::kAfter, UtcTime::max()},
      {"1677-09-21T00:12:43.145224192Z", TimeRange::kWithin, UtcTime::min()},
      {"1677-09-21T00:12:43.145224191Z", TimeRange::kBefore, UtcTime::min()},
      {"1677-09-21T00:12:43.1452241920001Z", TimeRange::kWithin, UtcTime::min()},
      {"1677-09-21T00:13:43.145224192+00:01", TimeRange::kWithin, UtcTime::min()},
      {"1677-09-21T00:12:43Z", TimeRange::kBefore, UtcTime::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->range, c.range);
    EXPECT_EQ(read->time, c.time);
    const auto parsed = parse_rfc3339(c.text);
    if (c.range == TimeRange::kWithin) {
      EXPECT_EQ(parsed, c.time);
    } else {
      EXPECT_EQ(parsed.error(),
                fmt::format("RFC 3339 date-time outside 1677-09-21 to 2262-04-11: \"{}\"", c.text));
    }
  }
  EXPECT_EQ(read_rfc3339("9999-12-31T23:59:60Z").error(),
            "invalid RFC 3339 date-time: \"9999-12-31T23:59:60Z\"");
}

TEST(Rfc3339, WritesTheEndsOfTheClocksRange) {
  EXPECT_EQ(format_rfc3339(UtcTime::max(), UtcSuffix::kZ), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(UtcTime::min(), UtcSuffix::kZ), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns, UtcSuffix::kZ), "1969-12-31T23:59:59.999999999Z");
}

TEST(JsonFields, IntegersAndBooleansTakeExactlyTheirKind) {
  EXPECT_EQ(read_i32(Json::parse("2147483647")), 2147483647);
  EXPECT_EQ(read_i32(Json::parse("-2147483648")), -2147483648);
  EXPECT_EQ(read_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
  for (const char* bad : {"2147483648", "1.0", "1e2", "\"5\"", "true", "null"}) {
    EXPECT_FALSE(read_i32(Json::parse(bad)).has_value()) << bad;
  }
  EXPECT_FALSE(read_u64(Json::parse("-1")).has_value());
  EXPECT_FALSE(read_bool(Json::parse("1")).has_value());
  EXPECT_EQ(read_i32(Json::parse("\"1\"")).error(),
            "invalid type: string \"1\", expected a 32-bit signed integer");
}

TEST(JsonText, RefusesDuplicateKeysAndTrailingTextWithTheirPlace) {
  const auto duplicate = parse_json_text("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_THAT(duplicate.error(), testing::HasSubstr("duplicate field `a` at line 3"));
  const auto trailing = parse_json_text("[] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_THAT(trailing.error(), testing::HasSubstr("line 1"));
  // The same key in two different objects is fine.
  const auto ok = parse_json_text(" [{\"a\": 1}, {\"a\": {\"b\": true}}] ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->dump(), R"([{"a":1},{"a":{"b":true}}])");
}

// The parser takes a NUL byte for the end of its input: a text must never be read only
// up to one.
TEST(JsonText, RefusesANulByteWherever) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"cmd\": \"x\"}\0{\"cmd\": \"y\"}"s, "NUL byte at line 1 column 13"},
      {"[1,\n\0 2]"s, "NUL byte at line 2 column 1"},
      {"\"a\0b\""s, "NUL byte at line 1 column 3"},
      {"\0"s, "NUL byte at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_text(c.text).error(), c.error) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(parse_json_text("\"a\\u0000b\"")->get<std::string>(), "a\0b"s);
}

std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (size_t k = 0; k < depth; ++k) text += open;
  text += "0";
  for (size_t k = 0; k < depth; ++k) text += close;
  return text;
}

// Deep nesting is refused while it is read: copying, writing or destroying such a value
// would recurse once per level, and its error places grew with the square of the depth.
TEST(JsonText, RefusesNestingPastTheLimit) {
  struct Case {
    std::string_view open, close;
  };
  for (const auto& [open, close] : {Case{"[", "]"}, Case{"{\"k\":", "}"}}) {
    SCOPED_TRACE(open);
    const auto deepest = parse_json_text(nested(kMaxJsonDepth, open, close));
    ASSERT_TRUE(deepest.has_value()) << deepest.error();
    EXPECT_EQ(deepest->dump(), nested(kMaxJsonDepth, open, close));
    for (const size_t depth : {kMaxJsonDepth + 1, size_t{200000}}) {
      const auto refused = parse_json_text(nested(depth, open, close));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), fmt::format("nesting deeper than 128 levels at line 1 column {}",
                                             kMaxJsonDepth * open.size() + 2));
    }
  }
}

TEST(JsonText, FindsWhereAValueStands) {
  const std::string text = "[{\"a\": 1},\n {\"a\": {\"b\": true, \"c/~d\": [null, \"x\"]}}]";
  ASSERT_TRUE(parse_json_text(text).has_value());
  struct Case {
    std::string_view pointer;
    std::optional<std::pair<size_t, size_t>> at;  // line and column, as the parser reads
  };
  const Case cases[] = {
      {"", std::pair{1, 2}},
      {"/0/a", std::pair{1, 10}},
      {"/1", std::pair{2, 3}},
      {"/1/a/b", std::pair{2, 18}},
      {"/1/a/c~1~0d/1", std::pair{2, 38}},
      {"/1/a/c~1~0d/2", std::nullopt},
      {"/2", std::nullopt},
      {"/1/b", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const auto at = json_position(text, c.pointer);
    ASSERT_EQ(at.has_value(), c.at.has_value());
    if (at) {
      EXPECT_EQ(std::pair(at->line, at->column), *c.at);
    }
  }
}

}  // namespace
}  // namespace common
