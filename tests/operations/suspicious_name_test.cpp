/*
 * Checks by table that suspicious_name flags a path when its last extension is executable and a
 * document or image type stands before it.
 */
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"

namespace operations {
namespace {

TEST(SuspiciousName, ADecoyTypeBeforeAnExecutableType) {
  struct Case {
    std::string path;
    bool suspicious;
  };
  // The decoy need not be next to last: pdf.x.exe is flagged. With .bak at the end the last type
  // is harmless, so a.pdf.exe.bak is not.
  const Case cases[] = {
      {"/in/invoice.pdf.exe", true},
      {"/in/pdf.x.exe", true},
      {"/in/a.JPG.js", true},
      {"/in/holiday.JPEG.Exe", true},
      {"/in/notes.txt.ps1", true},
      {"/in/setup.exe", false},
      {"/in/report.pdf.zip", false},
      {"/in/a.b.exe", false},
      {"/in/x..exe", false},
      {"/in/.pdf.exe", true},
      {"/in/a.pdf.exe.bak", false},
      {"/in.pdf.exe/", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(suspicious_name(c.path), c.suspicious) << c.path;
}

}  // namespace
}  // namespace operations
