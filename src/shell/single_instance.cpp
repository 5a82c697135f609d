// One running instance per user, through a name on the session bus. The first launch
// exports its object and then asks for the name; a later launch finds the name taken
// and calls the object's Forward with its arguments and working directory as byte
// strings (file names need not be UTF-8).
#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/bus_caller.h"
#include "shell/context_thread.h"
#include "shell/shell.h"

namespace shell {
namespace {

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kForward[] = "Forward";

// Reply codes of RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kDoNotQueue = 4;

// A later launch whose primary went away while it was being called asks for the name
// again; a few rounds cover a run of launches that end as fast as they start.
constexpr int kClaimRounds = 3;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's own text, without the "GDBus.Error:NAME: " that GDBus puts before the
// message of a remote error.
std::string message_of(const ErrorPtr& error) {
  g_dbus_error_strip_remote_error(error.get());
  return error->message;
}

std::string interface_xml(const std::string& interface) {
  return fmt::format(
      "<node><interface name='{}'><method name='{}'>"
      "<arg type='aay' name='args' direction='in'/><arg type='ay' name='cwd' direction='in'/>"
      "</method></interface></node>",
      interface, kForward);
}

// The bytes of an "ay" value, without the terminating NUL that byte strings carry.
std::string_view bytes_of(GVariant* value) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  std::string_view bytes(data, size);
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

// What a later launch handed over, once it is known to be a launch's.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Why a Forward call is refused, as the caller is told.
struct Refusal {
  GDBusError code;
  std::string why;
};

// The launch in a Forward call's parameters. A command line and a working directory
// cannot hold a NUL byte, and the folder test would see only the part before one; the
// bounds are checked before anything is copied.
tl::expected<Launch, Refusal> read_launch(GVariant* parameters) {
  const VariantPtr args_value(g_variant_get_child_value(parameters, 0));
  const VariantPtr cwd_value(g_variant_get_child_value(parameters, 1));
  const gsize count = g_variant_n_children(args_value.get());
  if (count > SingleInstance::kMaxForwardedArguments) {
    return tl::unexpected(Refusal{
        G_DBUS_ERROR_LIMITS_EXCEEDED,
        fmt::format("A launch of {} arguments is more than the {} that a launch may hand over",
                    count, SingleInstance::kMaxForwardedArguments)});
  }
  const auto too_long = [] {
    return tl::unexpected(Refusal{
        G_DBUS_ERROR_LIMITS_EXCEEDED,
        fmt::format("A launch of more than {} bytes of arguments and working directory cannot "
                    "be handed over",
                    SingleInstance::kMaxForwardedBytes)});
  };
  const std::string_view cwd = bytes_of(cwd_value.get());
  if (cwd.size() > SingleInstance::kMaxForwardedBytes) return too_long();
  if (cwd.find('\0') != std::string_view::npos) {
    return tl::unexpected(
        Refusal{G_DBUS_ERROR_INVALID_ARGS, "The launch's working directory holds a NUL byte"});
  }
  std::vector<VariantPtr> arg_values;
  arg_values.reserve(count);
  size_t total = cwd.size();
  for (gsize i = 0; i < count; ++i) {
    arg_values.emplace_back(g_variant_get_child_value(args_value.get(), i));
    const std::string_view arg = bytes_of(arg_values.back().get());
    total += arg.size();
    if (total > SingleInstance::kMaxForwardedBytes) return too_long();
    if (arg.find('\0') != std::string_view::npos) {
      return tl::unexpected(Refusal{G_DBUS_ERROR_INVALID_ARGS,
                                    fmt::format("Argument {} of the launch holds a NUL byte", i)});
    }
  }
  Launch launch;
  launch.args.reserve(count);
  for (const auto& value : arg_values) launch.args.emplace_back(bytes_of(value.get()));
  launch.cwd = cwd;
  return launch;
}

GVariant* forward_parameters(const std::vector<std::string>& args, const std::string& cwd) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
  for (const auto& arg : args)
    g_variant_builder_add_value(&builder, g_variant_new_bytestring(arg.c_str()));
  return g_variant_new("(@aay@ay)", g_variant_builder_end(&builder),
                       g_variant_new_bytestring(cwd.c_str()));
}

common::Result<ConnectionPtr> connect_session_bus() {
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw), &g_free);
  ConnectionPtr connection;
  if (address) {
    // A connection of our own rather than the process's shared one: its objects are
    // served on the service's thread, and losing the bus never ends the program.
    connection.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
  }
  if (!connection) {
    return common::fail("No session bus to keep the program to one instance: " +
                        message_of(ErrorPtr(raw)));
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// The service of the primary instance: its object on the bus and the thread that serves
// it. The object is registered while the service's context is the thread-default one,
// so GDBus dispatches every call to that context, which only the service's thread runs:
// a busy main thread never delays a later launch.
class Service {
 public:
  Service(ConnectionPtr connection, std::string name, std::string path,
          SingleInstance::Handler handler)
      : connection_(std::move(connection)),
        name_(std::move(name)),
        path_(std::move(path)),
        handler_(std::move(handler)) {}

  ~Service() {
    serving_.stop();
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  GDBusConnection* connection() const { return connection_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  [[nodiscard]] common::Status export_object() {
    GError* raw = nullptr;
    node_ = g_dbus_node_info_new_for_xml(interface_xml(name_).c_str(), &raw);
    if (node_ == nullptr) return common::fail(message_of(ErrorPtr(raw)));
    static const GDBusInterfaceVTable vtable = {&Service::on_method_call, nullptr, nullptr, {}};
    {
      const ContextThread::Default attach(serving_);
      registration_ = g_dbus_connection_register_object(
          connection_.get(), path_.c_str(), node_->interfaces[0], &vtable, this, nullptr, &raw);
    }
    if (registration_ == 0) {
      return common::fail(
          fmt::format("Cannot serve {} on the session bus: {}", path_, message_of(ErrorPtr(raw))));
    }
    return {};
  }

  // Calls that came in before are waiting in the context and are served now.
  void start() { serving_.start(); }

 private:
  // A Forward call waiting for the bus to tell who sent it.
  struct PendingCall {
    GDBusMethodInvocation* invocation;
    Launch launch;
  };

  static void on_method_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* /*object_path*/, const gchar* /*interface*/,
                             const gchar* /*method*/, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) {
    // GDBus has already refused other methods and other signatures.
    if (sender == nullptr) {
      refuse(invocation, {G_DBUS_ERROR_ACCESS_DENIED, "The caller is not known"});
      return;
    }
    // Read first, so that a call refused for what it holds is answered at once and the
    // launch is copied only from a call within the bounds.
    auto launch = read_launch(parameters);
    if (!launch) {
      refuse(invocation, launch.error());
      return;
    }
    // Anyone on the bus may call us; only a launch of our own user may hand over.
    auto* service = static_cast<Service*>(self);
    auto call = std::make_shared<PendingCall>(PendingCall{invocation, std::move(*launch)});
    ask_caller_user(connection, sender, [service, call](common::Result<uid_t> user) {
      if (!user) {
        refuse(call->invocation, {G_DBUS_ERROR_ACCESS_DENIED, user.error()});
        return;
      }
      if (*user != ::geteuid()) {
        refuse(call->invocation, {G_DBUS_ERROR_ACCESS_DENIED,
                                  fmt::format("A launch of user {} cannot hand over to user {}",
                                              *user, ::geteuid())});
        return;
      }
      // The later launch may end as soon as it has its answer; the handler's work is ours.
      g_dbus_method_invocation_return_value(call->invocation, nullptr);
      if (service->handler_)
        service->handler_(std::move(call->launch.args), std::move(call->launch.cwd));
    });
  }

  static void refuse(GDBusMethodInvocation* invocation, const Refusal& refusal) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, refusal.code,
                                                  refusal.why.c_str());
  }

  ConnectionPtr connection_;
  std::string name_;
  std::string path_;
  SingleInstance::Handler handler_;
  ContextThread serving_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

// The primary's service lives as long as the process.
struct KeptServices {
  std::mutex mutex;                                // leaf
  std::vector<std::unique_ptr<Service>> services;  // guarded by mutex
};

KeptServices& kept_services() {
  static KeptServices kept;
  return kept;
}

void keep(std::unique_ptr<Service> service) {
  KeptServices& kept = kept_services();
  std::lock_guard lock(kept.mutex);
  kept.services.push_back(std::move(service));
}

[[nodiscard]] common::Result<guint32> request_name(const Service& service) {
  GError* raw = nullptr;
  const VariantPtr reply(g_dbus_connection_call_sync(
      service.connection(), kBus, kBusPath, kBus, "RequestName",
      g_variant_new("(su)", service.name().c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  if (!reply) {
    return common::fail(fmt::format("Cannot claim the name {} on the session bus: {}",
                                    service.name(), message_of(ErrorPtr(raw))));
  }
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  return code;
}

[[nodiscard]] common::Status release_name(const Service& service) {
  GError* raw = nullptr;
  const VariantPtr reply(g_dbus_connection_call_sync(
      service.connection(), kBus, kBusPath, kBus, "ReleaseName",
      g_variant_new("(s)", service.name().c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &raw));
  if (!reply) {
    return common::fail(fmt::format("Cannot give up the name {} on the session bus: {}",
                                    service.name(), message_of(ErrorPtr(raw))));
  }
  return {};
}

enum class Handover { kDone, kPrimaryGone };

[[nodiscard]] common::Result<Handover> forward(const Service& service,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd) {
  GError* raw = nullptr;
  const VariantPtr reply(g_dbus_connection_call_sync(
      service.connection(), service.name().c_str(), service.path().c_str(), service.name().c_str(),
      kForward, forward_parameters(args, cwd), G_VARIANT_TYPE("()"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
  if (reply) return Handover::kDone;
  const ErrorPtr error(raw);
  // The primary ended between our request for the name and our call, or while it was
  // being called: the name is free again.
  if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return Handover::kPrimaryGone;
  }
  return common::fail("The running instance did not take this launch: " + message_of(error));
}

}  // namespace

common::Result<SingleInstance::Role> SingleInstance::claim(std::string_view identifier,
                                                           const std::vector<std::string>& args,
                                                           const std::string& cwd,
                                                           Handler handler) {
  TARNU_ASSIGN_OR_RETURN(auto connection, connect_session_bus());
  auto service =
      std::make_unique<Service>(std::move(connection), run::single_instance_bus_name(identifier),
                                run::single_instance_object_path(identifier), std::move(handler));
  // Exported before the name is ours, so that a launch which finds the name taken never
  // calls a name without an object.
  TARNU_RETURN_IF_FAILED(service->export_object());
  for (int round = 0; round < kClaimRounds; ++round) {
    TARNU_ASSIGN_OR_RETURN(const auto code, request_name(*service));
    if (code == kPrimaryOwner || code == kAlreadyOwner) {
      service->start();
      keep(std::move(service));
      return Role::kPrimary;
    }
    TARNU_ASSIGN_OR_RETURN(const Handover handover, forward(*service, args, cwd));
    if (handover == Handover::kDone) return Role::kForwarded;
  }
  return common::fail(
      fmt::format("The running instance ended each time this launch was handed to it ({} tries)",
                  kClaimRounds));
}

common::Status SingleInstance::release() {
  KeptServices& kept = kept_services();
  std::lock_guard lock(kept.mutex);
  for (const auto& service : kept.services) {
    TARNU_RETURN_IF_FAILED(release_name(*service));
  }
  return {};
}

common::Status SingleInstance::reclaim() {
  KeptServices& kept = kept_services();
  std::lock_guard lock(kept.mutex);
  for (const auto& service : kept.services) {
    TARNU_ASSIGN_OR_RETURN(const auto code, request_name(*service));
    if (code != kPrimaryOwner && code != kAlreadyOwner) {
      return common::fail(
          fmt::format("another instance owns the name {} now, and later launches hand over to it",
                      service->name()));
    }
  }
  return {};
}

}  // namespace shell
