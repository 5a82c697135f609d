// Finding the embedded page's file for a request, and decoding its Brotli stream.
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "shell/shell.h"

namespace shell {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// The part of the URL after the page's origin, up to the first "?" or "#". The scheme and
// the host compare without case, as the origin does; "tarnu://localhost.evil" is another
// origin.
std::string_view path_of(std::string_view url) {
  if (!starts_with_ignoring_case(url, kPageOrigin)) return {};
  const std::string_view rest = url.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
  return rest.substr(0, rest.find_first_of("?#"));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte; any other "%" stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// The path the request names, as the not-found answer and the content type see it:
// "index.html" for the root, else without its leading "/".
std::string requested_path(std::string_view url) {
  std::string_view path = path_of(url);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = common::lossy_utf8(percent_decoded(path));
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

// The HTML skeleton as a browser recognises one: after optional white space, "<!doctype
// html" or "<html" in any case, ended by a space or ">".
bool looks_like_html(std::string_view bytes) {
  const size_t start = bytes.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  const std::string_view head = bytes.substr(start);
  for (const std::string_view tag :
       {std::string_view("<!doctype html"), std::string_view("<html")}) {
    if (starts_with_ignoring_case(head, tag) && head.size() > tag.size() &&
        (head[tag.size()] == ' ' || head[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Only the signatures the page's files can have; a plain-text result would give way to
// the extension anyway, so none is made.
std::optional<std::string_view> sniffed_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

using TypeByExtension = std::pair<std::string_view, std::string_view>;

std::string_view type_by_extension(std::string_view path) {
  static constexpr std::array<TypeByExtension, 16> kTypes = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const auto known = std::ranges::find(kTypes, path.substr(dot + 1), &TypeByExtension::first);
  return known == kTypes.end() ? "text/html" : known->second;
}

std::string content_type(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (const auto sniffed = sniffed_type(bytes)) return std::string(*sniffed);
  return std::string(type_by_extension(path));
}

std::optional<std::string> decoded_entry(const run::AssetTable& table, std::string_view key) {
  const auto entry = std::ranges::find(table.files, key, &run::Asset::key);
  if (entry == table.files.end()) return std::nullopt;
  return decode_brotli(entry->brotli);
}

}  // namespace

AssetResponse find_asset(const run::AssetTable& table, std::string_view url) {
  const std::string path = requested_path(url);
  const std::string key = path.starts_with('/') ? path : "/" + path;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = decoded_entry(table, candidate)) {
      std::string type = content_type(path, *bytes);
      return {200, std::move(type), std::move(*bytes)};
    }
  }
  return {500, "text/plain", "asset not found: " + path};
}

std::optional<std::string> decode_brotli(std::span<const uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string bytes;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // No output buffer of our own: the decoder keeps what it made until it is taken.
    size_t available_out = 0;
    result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                           nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(decoder.get())) {
      size_t size = 0;
      const uint8_t* output = BrotliDecoderTakeOutput(decoder.get(), &size);
      bytes.append(reinterpret_cast<const char*>(output), size);
    }
  }
  // A stream cut short wants more input; bytes after its end belong to no stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return bytes;
}

}  // namespace shell
