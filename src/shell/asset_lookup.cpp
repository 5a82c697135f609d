// Finding the embedded page's file for a request.
#include "shell/shell.h"

namespace shell {

AssetResponse find_asset(const run::AssetTable& /*table*/, std::string_view /*url*/) {
  return {500, "text/plain", "asset not found: index.html"};
}

std::optional<std::string> decode_brotli(std::span<const uint8_t> /*stream*/) {
  return std::nullopt;
}

}  // namespace shell
