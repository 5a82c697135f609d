// The update check and the installation of a verified package, over libsoup with every
// redirect followed by hand, so that no step of the way leaves HTTPS.
#include "shell/updater.h"

#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace shell {
namespace {

// Counts the hops followed, not the requests: Fetcher::get starts at 0 and fails when a redirect
// arrives with the count already at 5, so five redirects are followed, a sixth is refused, and a
// fetch sends at most six requests.
constexpr int kMaxRedirects = 5;
// libsoup's own parsing flags for web addresses, as the enumeration GLib takes.
constexpr auto kWebAddressFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
constexpr size_t kManifestCap = 1024 * 1024;
// 268435456 bytes. The whole package is held in memory until it is verified and written, so this
// also bounds the size of that buffer. A body of exactly the cap is accepted.
constexpr size_t kPackageCap = 256 * 1024 * 1024;
// Seconds without progress after which a fetch gives up.
constexpr guint kStallTimeout = 30;

constexpr std::string_view kNoEndpoint =
    "Updates are not set up in this build: it has no update endpoint";
constexpr std::string_view kNoKey =
    "Updates are not set up in this build: it has no key to verify them with";

// unique_ptr never calls its deleter on a null pointer, so a failed GLib constructor can be stored
// in an ObjectPtr and then tested. The pointer takes over the one reference that the constructor
// returned.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// Takes ownership of a string that GLib allocated: it is copied and then released with g_free, so
// the caller must not use `text` afterwards. Null gives an empty string.
std::string owned_text(char* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// Nothing when `url` is an https:// address with a host, else why it is refused.
std::optional<std::string> refuse_address(std::string_view url) {
  const std::string text(url);
  const UriPtr uri(g_uri_parse(text.c_str(), kWebAddressFlags, nullptr));
  if (!uri) return fmt::format("\"{}\" is not a web address", url);
  const char* host = g_uri_get_host(uri.get());
  if (g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") != 0 || host == nullptr ||
      *host == '\0') {
    return fmt::format("{} is not an https:// address, and updates are fetched over HTTPS only",
                       url);
  }
  return std::nullopt;
}

// Turns the flag set into one sentence. With UNKNOWN_CA and EXPIRED both set, the text reads "the
// server's certificate is refused: it is not signed by an authority this system trusts; it has
// expired".
std::string describe_certificate(GTlsCertificateFlags flags, std::string_view host) {
  std::vector<std::string> problems;
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) {
    problems.emplace_back("it is not signed by an authority this system trusts");
  }
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) {
    problems.push_back(fmt::format("it was not issued for {}", host));
  }
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) problems.emplace_back("it is not valid yet");
  if (flags & G_TLS_CERTIFICATE_EXPIRED) problems.emplace_back("it has expired");
  if (flags & G_TLS_CERTIFICATE_REVOKED) problems.emplace_back("it has been revoked");
  if (flags & G_TLS_CERTIFICATE_INSECURE) problems.emplace_back("its algorithm is insecure");
  // Reached when the flags hold none of the bits tested above, such as a generic error alone. It
  // also guarantees that front() below has an element.
  if (problems.empty()) problems.emplace_back("it cannot be verified");
  std::string text = "the server's certificate is refused: " + problems.front();
  for (size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return text;
}

// One HTTP session, used on the thread that made it only.
class Fetcher {
 public:
  explicit Fetcher(const UpdaterConfig& config, std::string_view user_agent)
      : session_(soup_session_new_with_options("timeout", kStallTimeout, "idle-timeout",
                                               kStallTimeout, "user-agent",
                                               std::string(user_agent).c_str(), nullptr)) {
    // With an anchor configured, the session checks servers against the authorities in that file
    // instead of the system's. A constructor cannot return a Result, so a failure is kept in
    // setup_error_ and get() reports it before sending anything.
    if (config.test_trust_anchor) {
      GError* raw = nullptr;
      GTlsDatabase* database = g_tls_file_database_new(config.test_trust_anchor->c_str(), &raw);
      if (database == nullptr) {
        // The temporary ErrorPtr lives to the end of the full expression, so the message is copied
        // into the string before the GError is freed. The other error texts here built from
        // ErrorPtr(raw)->message rely on the same order.
        setup_error_ = std::string("The trusted certificate authority cannot be read: ") +
                       ErrorPtr(raw)->message;
        return;
      }
      soup_session_set_tls_database(session_.get(), database);
      // The session holds its own reference to the database by now, so the one from the
      // constructor is given up here.
      g_object_unref(database);
    }
  }

  // The body of a 200 answer to a GET of `url`, at most `cap` bytes; `what` names it in
  // the error texts ("update manifest").
  [[nodiscard]] common::Result<std::string> get(std::string url, std::string_view what,
                                                size_t cap) {
    if (setup_error_) return common::fail(*setup_error_);
    // Each turn sends one request. The loop ends with a body or an error; a redirect within the
    // limit replaces `url` and goes round again, so the new address passes the same checks as the
    // first.
    for (int redirects = 0;; ++redirects) {
      if (auto refused = refuse_address(url)) return common::fail(*refused);
      const ObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_GET, url.c_str()));
      if (!message) return common::fail(fmt::format("\"{}\" is not a web address", url));
      // Without this flag libsoup would follow redirects itself, and the intermediate addresses
      // would never reach refuse_address.
      soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
      // Refused whatever is wrong with it; the flags only make the error text clear.
      GTlsCertificateFlags certificate_problems{};
      // The handler writes through this pointer while soup_session_send runs below, so the
      // variable must outlive the send. It is declared inside the loop, so problems seen on one
      // hop do not colour the error text of the next.
      g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(&Fetcher::on_certificate),
                       &certificate_problems);

      GError* raw = nullptr;
      // Blocks until the response headers are in; the body is still unread and comes through the
      // stream. An answer such as 404 also yields a stream, so null means that the exchange itself
      // failed, and the status is judged separately below.
      const ObjectPtr<GInputStream> stream(
          soup_session_send(session_.get(), message.get(), nullptr, &raw));
      if (!stream) {
        const ErrorPtr error(raw);
        const std::string why =
            certificate_problems != 0
                ? describe_certificate(certificate_problems,
                                       g_uri_get_host(soup_message_get_uri(message.get())))
                : std::string(error->message);
        return common::fail(fmt::format("Cannot fetch the {} from {}: {}", what, url, why));
      }

      const guint status = soup_message_get_status(message.get());
      SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
      // Tested before the check for 200, which would otherwise report a redirect as a server
      // error.
      if (is_redirect(status)) {
        if (redirects == kMaxRedirects) {
          return common::fail(fmt::format("Cannot fetch the {} from {}: more than {} redirects",
                                          what, url, kMaxRedirects));
        }
        auto next = redirect_target(message.get(), headers);
        if (!next)
          return common::fail(
              fmt::format("Cannot fetch the {} from {}: {}", what, url, next.error()));
        // The loop would refuse this address on its next turn anyway; checking here lets the error
        // name both the page that redirected and the target.
        if (auto refused = refuse_address(*next)) {
          return common::fail(
              fmt::format("Refusing the redirect of the {} from {} to {}: updates "
                          "are fetched over HTTPS only",
                          what, url, *next));
        }
        url = std::move(*next);
        continue;
      }
      if (status != SOUP_STATUS_OK) {
        const char* reason = soup_message_get_reason_phrase(message.get());
        return common::fail(fmt::format("The update server answered {} {} for the {} at {}", status,
                                        reason != nullptr ? reason : "", what, url));
      }
      // A declared length over the cap fails before any of the body is read. A chunked answer
      // declares no length, so read_body counts the bytes as well.
      if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
          static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) > cap) {
        return too_large(what, url, cap);
      }
      return read_body(stream.get(), what, url, cap);
    }
  }

 private:
  // The signal is emitted for a certificate that failed verification. Returning FALSE leaves it
  // refused; the handler's one effect is to record the flags for the error text.
  static gboolean on_certificate(SoupMessage* /*message*/, GTlsCertificate* /*certificate*/,
                                 GTlsCertificateFlags problems, gpointer seen) {
    *static_cast<GTlsCertificateFlags*>(seen) = problems;
    return FALSE;
  }

  // Only the statuses that send a GET on to another address count. Others in the 300 range, such
  // as 304, fall through to the error for an answer that is not 200.
  static bool is_redirect(guint status) {
    return status == SOUP_STATUS_MOVED_PERMANENTLY || status == SOUP_STATUS_FOUND ||
           status == SOUP_STATUS_SEE_OTHER || status == SOUP_STATUS_TEMPORARY_REDIRECT ||
           status == SOUP_STATUS_PERMANENT_REDIRECT;
  }

  static common::Result<std::string> redirect_target(SoupMessage* message,
                                                     SoupMessageHeaders* headers) {
    const char* location = soup_message_headers_get_one(headers, "Location");
    if (location == nullptr) return common::fail("a redirect without a Location");
    GError* raw = nullptr;
    const UriPtr next(
        g_uri_parse_relative(soup_message_get_uri(message), location, kWebAddressFlags, &raw));
    if (!next) {
      return common::fail(
          fmt::format("a redirect to \"{}\": {}", location, ErrorPtr(raw)->message));
    }
    return owned_text(g_uri_to_string(next.get()));
  }

  static common::Result<std::string> too_large(std::string_view what, std::string_view url,
                                               size_t cap) {
    return common::fail(fmt::format(
        "The {} at {} is larger than {} bytes, more than an update can be", what, url, cap));
  }

  // Reads in chunks of up to 64 KiB until the stream reports its end with 0. A read error or an
  // oversized body returns an error and drops what was read, so a caller never gets a partial
  // body.
  static common::Result<std::string> read_body(GInputStream* stream, std::string_view what,
                                               std::string_view url, size_t cap) {
    std::string body;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
      GError* raw = nullptr;
      const gssize read = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &raw);
      if (read < 0) {
        return common::fail(
            fmt::format("Cannot fetch the {} from {}: {}", what, url, ErrorPtr(raw)->message));
      }
      if (read == 0) break;
      // Checked before appending, so `body` never grows past the cap; a total equal to the cap
      // still passes.
      if (body.size() + static_cast<size_t>(read) > cap) return too_large(what, url, cap);
      body.append(chunk.data(), static_cast<size_t>(read));
    }
    // The body is complete by now, so a failure to close is ignored.
    g_input_stream_close(stream, nullptr, nullptr);
    return body;
  }

  ObjectPtr<SoupSession> session_;
  std::optional<std::string> setup_error_;
};

std::string user_agent(const UpdaterConfig& config) {
  return "tarnu/" + config.current_version;
}

// An optional text member; null counts as absent.
common::Result<std::optional<std::string>> optional_text(const common::Json& manifest,
                                                         const char* key) {
  // Three outcomes: an error for a value of another type, an empty optional for a missing or null
  // member, and the text otherwise. An empty string counts as present, so callers that need
  // content test for it themselves.
  const auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return common::fail(fmt::format("\"{}\" must be a text", key));
  return std::optional<std::string>(found->get<std::string>());
}

// Checks the manifest in order and stops at the first problem. An empty optional in a successful
// result means there is nothing newer; an error means the manifest cannot be used. The errors are
// fragments such as "it is not a JSON object", which read_manifest completes.
common::Result<std::optional<Update>> read_manifest_fields(const common::Json& manifest,
                                                           std::string_view current_version) {
  if (!manifest.is_object()) return common::fail("it is not a JSON object");
  const auto version_value = manifest.find("version");
  if (version_value == manifest.end() || !version_value->is_string()) {
    return common::fail("it has no \"version\" text");
  }
  const std::string version_text = version_value->get<std::string>();
  const auto version = run::parse_semantic_version(version_text);
  if (!version) return common::fail(fmt::format("\"version\": {}", version.error()));
  TARNU_ASSIGN_OR_RETURN(const auto current, run::parse_semantic_version(current_version));
  // A manifest of the running version or an older one offers nothing, whatever else it
  // holds: a platform that a release left out is not an error until it has a newer one.
  if (run::compare_precedence(*version, current) != std::strong_ordering::greater) {
    return std::optional<Update>();
  }

  TARNU_ASSIGN_OR_RETURN(std::optional<std::string> notes, optional_text(manifest, "notes"));
  TARNU_ASSIGN_OR_RETURN(std::optional<std::string> date, optional_text(manifest, "pub_date"));
  // Only its form is checked: the date is handed on as its text, so any year will do.
  if (date && !common::read_rfc3339(*date)) {
    return common::fail(fmt::format("\"pub_date\" \"{}\" is not an RFC 3339 time", *date));
  }

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return common::fail("it has no \"platforms\" object");
  }
  const auto entry = platforms->find(std::string(platform_key()));
  if (entry == platforms->end() || !entry->is_object()) {
    return common::fail(fmt::format("it has no entry for this platform, {}", platform_key()));
  }
  // Two layers to test: `!url` means that the member has the wrong type, `!*url` that it is
  // absent. The address is checked here too, so that a bad one fails the check for updates rather
  // than the later installation.
  auto url = optional_text(*entry, "url");
  if (!url) return common::fail(fmt::format("{}: {}", platform_key(), url.error()));
  if (!*url) return common::fail(fmt::format("the entry for {} has no url", platform_key()));
  if (auto refused = refuse_address(**url)) return common::fail(*refused);
  auto signature = optional_text(*entry, "signature");
  if (!signature) return common::fail(fmt::format("{}: {}", platform_key(), signature.error()));
  // The signature is only required to be present here. It covers the package, which has not been
  // fetched yet, and is verified in download_and_install.
  if (!*signature || (*signature)->empty()) {
    return common::fail(fmt::format("the entry for {} has no signature", platform_key()));
  }
  return Update{.version = version_text,
                .current_version = std::string(current_version),
                .date = std::move(date),
                .body = std::move(notes),
                .raw_json = manifest,
                .url = std::move(**url),
                .signature = std::move(**signature)};
}

}  // namespace

// Chosen when the program is compiled, so it names the architecture of the build and not of the
// machine: a 32-bit x86 build on a 64-bit system looks up "linux-i686". The texts must match the
// keys under "platforms" in the manifest.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

common::Result<std::optional<Update>> read_manifest(std::string_view text,
                                                    std::string_view current_version) {
  auto parsed = common::parse_json_text(text);
  if (!parsed) return common::fail("The update manifest is not JSON: " + parsed.error());
  auto update = read_manifest_fields(*parsed, current_version);
  if (!update) return common::fail("The update manifest is not valid: " + update.error());
  return update;
}

// Blocks the calling thread while it fetches. An empty optional means that the running version is
// current. A missing key fails here already, before any request, since no package could be
// verified without it.
common::Result<std::optional<Update>> check_for_update(const UpdaterConfig& config) {
  if (config.settings.endpoints.empty()) return common::fail(std::string(kNoEndpoint));
  if (config.settings.pubkey.empty()) return common::fail(std::string(kNoKey));
  Fetcher fetcher(config, user_agent(config));
  // The endpoints are tried in order; the first that answers with a manifest decides.
  std::string last_error;
  for (const auto& endpoint : config.settings.endpoints) {
    auto manifest = fetcher.get(endpoint, "update manifest", kManifestCap);
    // Only a failed fetch moves on to the next endpoint. Once a body has arrived, its verdict is
    // final, even if it is invalid or offers nothing newer. When every fetch fails, the caller
    // sees the error of the last endpoint tried.
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto update = read_manifest(*manifest, config.current_version);
    if (!update) return common::fail(fmt::format("{} ({})", update.error(), endpoint));
    return update;
  }
  return common::fail(last_error);
}

// Runs from the cheap local checks to the download, then the verification, then the write. The
// installed program is touched only by the last step, so a failure before it leaves the program as
// it was.
common::Status download_and_install(const UpdaterConfig& config, const Update& update) {
  if (config.settings.pubkey.empty()) return common::fail(std::string(kNoKey));
  const std::filesystem::path& installed = config.installed_executable;
  struct stat existing {};
  // lstat does not follow links, so a symbolic link at this path is seen as a link and refused by
  // the S_ISREG test, rather than judged by the file it points to.
  if (::lstat(installed.c_str(), &existing) != 0) {
    return common::fail(fmt::format("The installed program {} cannot be replaced: {}",
                                    common::path_text(installed), common::last_os_error()));
  }
  if (!S_ISREG(existing.st_mode)) {
    return common::fail(
        fmt::format("The installed program {} cannot be replaced: it is not a "
                    "regular file",
                    common::path_text(installed)));
  }
  // Told before the download, so that a folder the update can never go into costs none.
  const std::filesystem::path folder = installed.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return common::fail(
        fmt::format("The update cannot be installed: the folder {} of the "
                    "installed program is not writable for this user ({})",
                    common::path_text(folder), common::last_os_error()));
  }

  Fetcher fetcher(config, user_agent(config));
  TARNU_ASSIGN_OR_RETURN(const std::string package,
                         fetcher.get(update.url, "update package", kPackageCap));
  if (package.empty())
    return common::fail(fmt::format("The update package at {} is empty", update.url));
  // Must stay before the write: this returns on a signature that does not match the bytes in
  // `package`, and those same bytes in memory are then written, with no second read from disk or
  // network.
  TARNU_RETURN_IF_FAILED(verify_minisign(package, config.settings.pubkey, update.signature));
  if (auto written = common::write_file_durably(installed, package); !written) {
    return common::fail(fmt::format("The update cannot be installed over {}: {}",
                                    common::path_text(installed), written.error()));
  }
  return {};
}

// The part of an update that the page gets to see. The url and the signature are left out and stay
// in the service under `rid`; a missing date or body is sent as null, so the keys are always
// there.
common::Json update_record(uint64_t rid, const Update& update) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? common::Json(*text) : common::Json(nullptr);
  };
  return common::Json{{"rid", rid},
                      {"version", update.version},
                      {"currentVersion", update.current_version},
                      {"date", text_or_null(update.date)},
                      {"body", text_or_null(update.body)},
                      {"rawJson", update.raw_json}};
}

UpdateService::UpdateService(UpdaterConfig config) : config_(std::move(config)) {}

// The fetch runs on the worker, so the caller does not wait for it, and every path calls `respond`
// once: with an error, with null when nothing is newer, or with the record. The lambda uses
// `this`, so the service must outlive the task.
void UpdateService::check(commands::Responder respond) {
  worker_.submit([this, respond = std::move(respond)] {
    auto found = check_for_update(config_);
    if (!found) {
      respond(tl::unexpected(std::move(found.error())));
      return;
    }
    if (!*found) {
      respond(common::Json(nullptr));
      return;
    }
    common::Json record;
    {
      // Held only for the handle and the map, not during the fetch above or the response below, so
      // neither a slow server nor a responder that calls back into the service meets a held lock.
      std::lock_guard lock(mutex_);
      const uint64_t rid = next_rid_++;
      // The record must be built before the next line moves the update into the map and leaves
      // `found` emptied.
      record = update_record(rid, **found);
      updates_.emplace(rid, std::move(**found));
      // A page checks once when it opens, or when the user asks; only the latest few
      // handles can still be in use.
      while (updates_.size() > kKeptUpdates) updates_.erase(updates_.begin());
    }
    respond(std::move(record));
  });
}

void UpdateService::download_and_install(uint64_t rid, commands::Responder respond) {
  worker_.submit([this, rid, respond = std::move(respond)] {
    std::optional<Update> update;
    {
      std::lock_guard lock(mutex_);
      // Copied rather than referenced, because the lock is released before the download and a
      // later check may drop the entry. The entry is not removed, so a failed installation can be
      // tried again with the same handle while it is kept.
      if (const auto found = updates_.find(rid); found != updates_.end()) update = found->second;
    }
    if (!update) {
      respond(tl::unexpected(
          fmt::format("There is no update with the handle {}: check for updates again", rid)));
      return;
    }
    // The qualification is needed: inside this member the plain name would find the member itself
    // and not the free function.
    auto installed = shell::download_and_install(config_, *update);
    if (!installed) {
      respond(tl::unexpected(std::move(installed.error())));
      return;
    }
    respond(common::Json(nullptr));
  });
}

}  // namespace shell
