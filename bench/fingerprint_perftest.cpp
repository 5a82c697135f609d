// Fingerprint throughput on a large file in the page cache, beside sha256sum and openssl.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "operations/operations.h"

namespace {

constexpr int kRounds = 5;
constexpr double kRequiredShareOfOpenssl = 0.95;

bool write_sample(const std::filesystem::path& path, uint64_t mebibytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
  uint64_t state = 0x9e3779b97f4a7c15u;
  bool ok = true;
  for (uint64_t i = 0; i < mebibytes && ok; ++i) {
    for (auto& word : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    ok = ::write(fd, chunk.data(), 1 << 20) == (1 << 20);
  }
  return ::close(fd) == 0 && ok;
}

// The first 64-character hexadecimal word of a tool's output.
std::string digest_in(const std::string& output) {
  for (size_t at = 0; at + 64 <= output.size(); ++at) {
    const auto word = output.substr(at, 64);
    if (std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(c); }) &&
        (at + 64 == output.size() || !std::isxdigit(output[at + 64]))) {
      return word;
    }
  }
  return "";
}

struct Contender {
  Contender(std::string name, std::vector<std::string> command)
      : name(std::move(name)), command(std::move(command)) {}

  std::string name;
  std::vector<std::string> command;  // empty: operations::fingerprint in this process
  double best = std::numeric_limits<double>::infinity();
  std::string digest;
  bool available = true;
};

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;

  bench::ScratchDir scratch(base);
  const std::filesystem::path sample = scratch.path() / "sample.bin";
  if (!write_sample(sample, mebibytes)) {
    fmt::print(stderr, "cannot write the {} MiB sample in {}\n", mebibytes, base.string());
    return 2;
  }
  // One untimed read puts the whole file in the page cache.
  if (!operations::fingerprint(sample)) return 2;

  std::vector<Contender> contenders = {
      {"operations::fingerprint", {}},
      {"sha256sum", {"sha256sum", sample.string()}},
      {"openssl dgst -sha256", {"openssl", "dgst", "-sha256", sample.string()}},
  };
  // Rounds interleave the contenders so that a slow moment of the machine hits all.
  for (int round = 0; round < kRounds; ++round) {
    for (auto& contender : contenders) {
      if (!contender.available) continue;
      const auto start = bench::Clock::now();
      std::string digest;
      if (contender.command.empty()) {
        digest = operations::fingerprint(sample).value_or("");
      } else if (auto output = bench::run_program(contender.command)) {
        digest = digest_in(*output);
      } else {
        contender.available = false;
        continue;
      }
      contender.best = std::min(contender.best, bench::seconds_since(start));
      contender.digest = digest;
    }
  }

  fmt::print("Fingerprint of a {} MiB file in the page cache, best of {} rounds\n", mebibytes,
             kRounds);
  const Contender& ours = contenders[0];
  bool agree = true;
  for (const auto& contender : contenders) {
    if (!contender.available) {
      fmt::print("  {:<26} not installed\n", contender.name);
      continue;
    }
    agree = agree && contender.digest == ours.digest;
    fmt::print("  {:<26} {:8.3f} s  {:8.0f} MiB/s\n", contender.name, contender.best,
               static_cast<double>(mebibytes) / contender.best);
  }
  if (!agree) {
    fmt::print("FAIL: the digests differ\n");
    return 1;
  }
  // The hash alone on 64 KiB blocks in memory, no file reading: the ceiling for any
  // reader of files, and the measure of what the read loop costs.
  if (auto speed = bench::run_program(
          {"openssl", "speed", "-evp", "sha256", "-bytes", "65536", "-seconds", "2"})) {
    const size_t at = speed->rfind("sha256");
    const double kilobytes_per_second =
        at == std::string::npos ? 0 : std::strtod(speed->c_str() + at + 6, nullptr);
    if (kilobytes_per_second > 0) {
      const double mib_per_second = kilobytes_per_second * 1000 / (1 << 20);
      fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (hash only, 64 KiB blocks in memory)\n",
                 "openssl speed -evp sha256", "", mib_per_second);
      fmt::print("  operations::fingerprint reaches {:.2f} of the bare hash speed\n",
                 static_cast<double>(mebibytes) / ours.best / mib_per_second);
    }
  }

  const Contender& openssl = contenders[2];
  if (!openssl.available) {
    fmt::print("SKIP: openssl is not installed, no comparison\n");
    return 0;
  }
  const double share = openssl.best / ours.best;
  const bool pass = share >= kRequiredShareOfOpenssl;
  fmt::print(
      "{}: operations::fingerprint runs at {:.3f} of openssl's throughput (needed: {:.2f})\n",
      pass ? "PASS" : "FAIL", share, kRequiredShareOfOpenssl);
  return pass ? 0 : 1;
}
