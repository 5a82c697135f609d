/*
 * Checks how a file's new name and folder are worked out, using made-up FileInfo values instead of
 * files on disk. output_file_info applies a rule's extension mappings to the name and extension,
 * and resolve_destination fills the placeholders of a destination with the file's data and a given
 * time. Both are pure table tests: each row holds the input and the expected result.
 */
#include <gtest/gtest.h>

#include "rules/rules.h"

namespace rules {
namespace {

using namespace std::chrono;

// Only the mappings and the normalize switch vary between cases; with the switch off, the mappings
// have no effect.
db::Rule mapping_rule(std::string mappings, bool normalize = true) {
  db::Rule rule;
  rule.name = "Photos";
  rule.extensions = {"*"};
  rule.action = "move";
  rule.destination = "Photos";
  rule.normalize_extensions = normalize;
  rule.extension_mappings = std::move(mappings);
  return rule;
}

TEST(OutputFileInfo, ExtensionMappings) {
  struct Case {
    std::string mappings;
    bool normalize;
    std::string name;
    std::string extension;
    std::string mapped_name;
    std::string mapped_extension;
  };
  // Entries are parted by a semicolon, comma or line break, and spaces, leading dots and case are
  // dropped: " .JPEG -> .JPG " maps jpeg to jpg. The first usable entry for an extension wins.
  // Only the last extension is looked up, so tar.gz never matches a.tar.gz, whose extension is gz.
  const Case cases[] = {
      {"jpeg:jpg", true, "Photo.JPEG", "jpeg", "Photo.jpg", "jpg"},
      {"jpeg:jpg", false, "Photo.JPEG", "jpeg", "Photo.JPEG", "jpeg"},
      {" .JPEG -> .JPG ;tif:tiff", true, "Photo.JPEG", "jpeg", "Photo.jpg", "jpg"},
      {" .JPEG -> .JPG ;tif:tiff", true, "scan.tif", "tif", "scan.tiff", "tiff"},
      {"a->b:c\njpeg:x", true, "p.jpeg", "jpeg", "p.x", "x"},
      {"png:png", true, "IMG.PNG", "png", "IMG.png", "png"},
      {"jpeg:jpg,jpeg:png", true, "a.jpeg", "jpeg", "a.jpg", "jpg"},
      // Targets that are no plain extension, and entries without a separator, are passed over.
      {"jpeg:jp.g", true, "a.jpeg", "jpeg", "a.jpeg", "jpeg"},
      {"jpeg:", true, "a.jpeg", "jpeg", "a.jpeg", "jpeg"},
      {"jpeg jpg", true, "a.jpeg", "jpeg", "a.jpeg", "jpeg"},
      {"jpeg:jp.g;jpeg:jpe", true, "a.jpeg", "jpeg", "a.jpe", "jpe"},
      {"tar.gz:tgz", true, "a.tar.gz", "gz", "a.tar.gz", "gz"},
      // "notes." has an (empty) extension of its own, so the content-derived one is mapped.
      {"jpg:jpeg", true, "notes.", "jpg", "notes.jpeg", "jpeg"},
      // A content-derived extension of a name without one is never mapped.
      {"jpg:jpeg", true, "README", "jpg", "README", "jpg"},
      {"jpg:jpeg", true, "README", "", "README", ""},
  };
  for (const auto& c : cases) {
    const FileInfo file{"/in/" + c.name, c.name, c.extension, 5};
    const FileInfo mapped = output_file_info(file, mapping_rule(c.mappings, c.normalize));
    EXPECT_EQ(mapped.name, c.mapped_name) << c.mappings << " / " << c.name;
    EXPECT_EQ(mapped.extension, c.mapped_extension) << c.mappings << " / " << c.name;
    // The path still names the file where it lies now; only the name and extension for the target
    // change.
    EXPECT_EQ(mapped.path, file.path);
    EXPECT_EQ(mapped.size, file.size);
  }
}

TEST(ResolveDestination, ExpandsDateAndFilePlaceholders) {
  // One minute before midnight UTC: read in a zone ahead of UTC, the day would come out as 08.
  const common::UtcTime march_7 = sys_days(2025y / March / 7) + 23h + 59min;
  const FileInfo report{"/in/report.pdf", "report.pdf", "pdf", 1};
  const FileInfo bare{"/in/README", "README", "", 1};
  struct Case {
    std::string destination;
    FileInfo file;
    std::string resolved;
  };
  // Month and day are padded to two digits. An empty extension leaves nothing behind, so
  // x{extension}y gives xy, while unknown placeholders stay as written, and {Year} is unknown
  // because case counts.
  const Case cases[] = {
      {"Photos/{year}/{month}", report, "Photos/2025/03"},
      {"/abs/{day}-{month}-{year}", report, "/abs/07-03-2025"},
      {"By type/{extension}/{filename}", report, "By type/pdf/report.pdf"},
      {"x{extension}y", bare, "xy"},
      {"{year}{year} {size} {Year}", report, "20252025 {size} {Year}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_destination(c.destination, c.file, march_7), c.resolved) << c.destination;
  }
}

}  // namespace
}  // namespace rules
