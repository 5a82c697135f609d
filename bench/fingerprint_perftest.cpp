// Fingerprint throughput on a large file in the page cache, judged against `openssl dgst
// -sha256` reading the same file in interleaved rounds; beside it the share of SHA-256
// alone over blocks in memory (the ceiling of any reader of files), and sha256sum.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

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
constexpr int kHashRounds = 9;
constexpr int kOpensslRounds = 9;
// The fingerprint's throughput over openssl dgst's, both reading the file from the page cache.
constexpr double kRequiredOverOpenssl = 1.0;
constexpr size_t kBlockSize = 65536;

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

// The seconds SHA-256 takes over `bytes` bytes given as one 64 KiB block in memory over
// and over, through the same EVP calls as the fingerprint: what `openssl speed -evp
// sha256 -bytes 65536` measures, with no file read at all.
double hash_only_seconds(uint64_t bytes) {
  static const std::vector<unsigned char> block = [] {
    std::vector<unsigned char> filled(kBlockSize);
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = static_cast<unsigned char>(i * 131);
    return filled;
  }();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const auto start = bench::Clock::now();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (uint64_t done = 0; done < bytes; done += kBlockSize) {
    EVP_DigestUpdate(context, block.data(), kBlockSize);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  const double seconds = bench::seconds_since(start);
  EVP_MD_CTX_free(context);
  return seconds;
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
  const std::filesystem::path base = bench::scratch_base(argc, argv);
  const uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const uint64_t bytes = mebibytes << 20;

  bench::ScratchDir scratch(base);
  const std::filesystem::path sample = scratch.path() / "sample.bin";
  if (!write_sample(sample, mebibytes)) {
    fmt::print(stderr, "cannot write the {} MiB sample in {}\n", mebibytes, base.string());
    return 2;
  }
  // One untimed read puts the whole file in the page cache.
  if (!operations::fingerprint(sample)) return 2;
  const std::string load_before = bench::load_average();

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
  // The same figure from OpenSSL's own tool, for reference.
  if (auto speed = bench::run_program(
          {"openssl", "speed", "-evp", "sha256", "-bytes", "65536", "-seconds", "2"})) {
    const size_t at = speed->rfind("sha256");
    const double kilobytes_per_second =
        at == std::string::npos ? 0 : std::strtod(speed->c_str() + at + 6, nullptr);
    if (kilobytes_per_second > 0) {
      fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (hash only, 64 KiB blocks in memory)\n",
                 "openssl speed -evp sha256", "", kilobytes_per_second * 1000 / (1 << 20));
    }
  }

  // The file's fingerprint against the hash alone over as many bytes in memory, round by
  // round, so that a busy moment of the machine slows both. Printed, not judged: reading
  // from the page cache costs the same time whatever the hash, so this share falls as the
  // hash gets faster and moves with the machine's memory traffic.
  std::vector<double> fingerprint_cpu;
  std::vector<double> hash_cpu;
  const bench::Rounds timed = bench::interleaved_rounds(
      kHashRounds,
      [&] {
        const double cpu = bench::thread_cpu_seconds();
        const auto start = bench::Clock::now();
        if (!operations::fingerprint(sample)) std::exit(2);
        const double seconds = bench::seconds_since(start);
        fingerprint_cpu.push_back(bench::thread_cpu_seconds() - cpu);
        return seconds;
      },
      [&] {
        const double cpu = bench::thread_cpu_seconds();
        const double seconds = hash_only_seconds(bytes);
        hash_cpu.push_back(bench::thread_cpu_seconds() - cpu);
        return seconds;
      });
  std::vector<double> shares;
  for (const double ratio : timed.ratios) shares.push_back(1 / ratio);
  std::vector<double> cpu_shares;
  for (size_t i = 0; i < hash_cpu.size(); ++i)
    cpu_shares.push_back(hash_cpu[i] / fingerprint_cpu[i]);
  const double share = bench::median(shares);
  fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (hash only in this process, median of {})\n",
             "EVP SHA-256, 64 KiB blocks", "", mebibytes / bench::median(timed.floor_seconds),
             kHashRounds);
  fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (median of the same rounds)\n",
             "operations::fingerprint", "", mebibytes / bench::median(timed.program_seconds));
  fmt::print("  in CPU time of the thread: {:.3f} ({:.3f}-{:.3f}) of the hash alone's\n",
             bench::median(cpu_shares), *std::ranges::min_element(cpu_shares),
             *std::ranges::max_element(cpu_shares));
  fmt::print("  operations::fingerprint runs at {:.3f} ({:.3f}-{:.3f}) of the hash-only speed\n",
             share, *std::ranges::min_element(shares), *std::ranges::max_element(shares));

  // The target: the fingerprint against another reader of the same cached file that hashes
  // with the same library, round by round, the order reversed each round.
  const Contender& openssl = contenders[2];
  if (!openssl.available) {
    fmt::print(
        "SKIP: openssl is not installed (Debian's package openssl): the fingerprint is "
        "not judged\n");
    return 0;
  }
  const bench::Rounds against_openssl = bench::interleaved_rounds(
      kOpensslRounds,
      [&] {
        const auto start = bench::Clock::now();
        if (!operations::fingerprint(sample)) std::exit(2);
        return bench::seconds_since(start);
      },
      [&] {
        const auto start = bench::Clock::now();
        if (!bench::run_program(openssl.command)) std::exit(2);
        return bench::seconds_since(start);
      });
  std::vector<double> over_openssl;
  for (const double ratio : against_openssl.ratios) over_openssl.push_back(1 / ratio);
  const double throughput_ratio = bench::median(over_openssl);
  fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (median of {} rounds against openssl)\n",
             "operations::fingerprint", "",
             mebibytes / bench::median(against_openssl.program_seconds), kOpensslRounds);
  fmt::print("  {:<26} {:>10}  {:8.0f} MiB/s  (median of the same rounds)\n", openssl.name, "",
             mebibytes / bench::median(against_openssl.floor_seconds));
  const bool pass = throughput_ratio >= kRequiredOverOpenssl;
  fmt::print(
      "{}: operations::fingerprint runs at {:.2f}x ({:.2f}-{:.2f}) the throughput of openssl "
      "dgst -sha256 (needed: {:.2f}x; {:.3f} of the hash-only speed; load average {} -> {})\n",
      pass ? "PASS" : "FAIL", throughput_ratio, *std::ranges::min_element(over_openssl),
      *std::ranges::max_element(over_openssl), kRequiredOverOpenssl, share, load_before,
      bench::load_average());
  return pass ? 0 : 1;
}
