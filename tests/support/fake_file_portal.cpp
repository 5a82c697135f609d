// A fake of the desktop portal's file chooser on a private bus.
#include "support/fake_file_portal.h"

namespace testing_support {
namespace {

// Serves the FileChooser interface on a test's bus and plays the user who answers its dialogs.
// start hands the object's raw pointer to BusService, so calls reach on_call on the serving
// thread. There the options become JSON, the request is stored and the prepared answer copied, the
// request handle is returned, and a Response signal on that handle carries the result. answer_with
// and requests reach the same state from the test's thread, so mutex_ guards both answer_ and
// requests_.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// An option of a dialog as JSON: the few types the file chooser sends.
common::Json option_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return static_cast<bool>(g_variant_get_boolean(value));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    return std::string(g_variant_get_string(value, nullptr));
  }
  // g_variant_get_bytestring reads up to the closing nul; an array without one gives an empty
  // string.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    return std::string(g_variant_get_bytestring(value));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(sa(us))"))) {
    // [[name, [pattern, ...]], ...]
    common::Json filters = common::Json::array();
    GVariantIter filter_list;
    g_variant_iter_init(&filter_list, value);
    const char* name = nullptr;
    GVariantIter* patterns = nullptr;
    // Each round allocates a new `patterns` iterator, freed below, while `name` is only borrowed
    // from `value`. The number beside each pattern is dropped: ('Images', [(0, '*.png')]) becomes
    // ["Images", ["*.png"]].
    while (g_variant_iter_next(&filter_list, "(&sa(us))", &name, &patterns)) {
      common::Json globs = common::Json::array();
      guint32 kind = 0;
      const char* pattern = nullptr;
      while (g_variant_iter_next(patterns, "(u&s)", &kind, &pattern)) globs.push_back(pattern);
      g_variant_iter_free(patterns);
      filters.push_back({name, globs});
    }
    return filters;
  }
  // Other types become GVariant text without type annotations, so an unsigned 2 is recorded as the
  // string "2", not as a number.
  gchar* text = g_variant_print(value, FALSE);
  std::string printed = text;
  g_free(text);
  return printed;
}

}  // namespace

common::Result<std::unique_ptr<FakeFilePortal>> FakeFilePortal::start(const std::string& address) {
  std::unique_ptr<FakeFilePortal> portal(new FakeFilePortal());
  static const GDBusInterfaceVTable vtable = {
      &FakeFilePortal::on_call, &FakeFilePortal::on_get_property, nullptr, {}};
  auto service =
      BusService::start(address, "org.freedesktop.portal.Desktop",
                        "/org/freedesktop/portal/desktop", kInterfaceXml, vtable, portal.get());
  if (!service) return common::fail("The fake portal could not start: " + service.error());
  // Calls may arrive before this assignment; on_call can cope because it uses the connection it is
  // given and never service_.
  portal->service_ = std::move(*service);
  return portal;
}

// The answer is replaced, not queued: it serves each later dialog until the next call. Before the
// first call it is empty, so dialogs count as cancelled.
void FakeFilePortal::answer_with(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(paths);
}

std::vector<FakeFilePortal::Request> FakeFilePortal::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

GVariant* FakeFilePortal::on_get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                          const gchar* /*path*/, const gchar* /*interface*/,
                                          const gchar* /*property*/, GError** /*error*/,
                                          gpointer /*self*/) {
  return g_variant_new_uint32(3);  // "version": folders can be chosen
}

void FakeFilePortal::on_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* /*path*/, const gchar* /*interface*/, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self_pointer) {
  auto* self = static_cast<FakeFilePortal*>(self_pointer);
  const char* parent = nullptr;
  const char* title = nullptr;
  GVariantIter* options = nullptr;
  // Both methods take the same arguments, so one format reads either. The strings are borrowed
  // from `parameters`; the iterator is ours to free.
  g_variant_get(parameters, "(&s&sa{sv})", &parent, &title, &options);
  Request request{method, title, common::Json::object()};
  std::string token = "t";
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(options, "{&sv}", &key, &value)) {
    request.options[key] = option_json(value);
    // The token is copied before `value` is released. Without this option it stays "t".
    if (std::string_view(key) == "handle_token") token = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_iter_free(options);

  // The request object the caller watches: its unique name without ":" and with "_"
  // for ".", then the token it chose.
  std::string caller = sender + 1;
  for (char& c : caller) {
    if (c == '.') c = '_';
  }
  // Sender ":1.42" with token "gtk7" gives ".../request/1_42/gtk7".
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;

  std::vector<std::string> answer;
  {
    // Recorded before any reply, so a finished dialog is already in requests(). The lock ends with
    // this block and is not held while messages are sent.
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(request);
    answer = self->answer_;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

  // The portal lists "uris" even for a cancelled dialog (GTK reads it either way).
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : answer) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
  // Sent to the caller alone, after the method's reply. Code 0 means files were chosen, 1
  // cancelled. g_variant_new ends the `results` builder, so it needs no clearing.
  g_dbus_connection_emit_signal(
      connection, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
      g_variant_new("(ua{sv})", answer.empty() ? 1U : 0U, &results), nullptr);
}

}  // namespace testing_support
