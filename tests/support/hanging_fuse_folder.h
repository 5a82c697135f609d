// A folder whose file system stops answering on demand, for the tests of what such a
// folder may hold.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// A FUSE file system of the test's own, a folder that lists one empty file, "late.pdf",
// and the empty files created in it, whose server stops answering while the flag file
// exists, as a network share or a hung FUSE mount does: every request, or (kItsFiles)
// every request but those about the folder itself, so that a look at the folder answers
// and the scan that follows it waits, or (kItsContents) every opening of a file, so that
// files can still be created and looked at there while what reads one waits. It answers
// again once the flag is gone. A request that waits leaves the held() marker. Served by
// /usr/bin/python3 with Debian's fusepy; mounting without fusermount takes root.
class HangingFuseFolder {
 public:
  enum Hangs { kEverything, kItsFiles, kItsContents };
  HangingFuseFolder(const std::filesystem::path& home, const std::filesystem::path& mountpoint,
                    const std::filesystem::path& flag, Hangs hangs = kEverything);
  ~HangingFuseFolder() { stop(); }

  const std::optional<std::string>& unusable() const { return unusable_; }
  // Whether a request has waited for the flag to go since the marker was last removed.
  bool held() const { return std::filesystem::exists(held_marker_); }
  void forget_held() { std::filesystem::remove(held_marker_); }
  // Ends the server, which fails every request waiting for it, and unmounts.
  void stop();

 private:
  std::filesystem::path mountpoint_;
  std::filesystem::path held_marker_;
  pid_t pid_ = -1;
  std::optional<std::string> unusable_;
};

}  // namespace testing_support
