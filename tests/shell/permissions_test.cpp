/*
 * Checks who may call which command and which URLs may be opened. The refusal tests start from
 * run::granted_permissions() and pass it to refuse_call or refuse_url, where nullopt means allowed
 * and a text means refused; the texts are compared word for word. Two tests change their own copy
 * of the grant, to add deny entries or to take the scopes away.
 */
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace shell {
namespace {

using run::ExecutionContext;

// One question to refuse_call and its wanted answer: with allowed set the result must be nullopt,
// otherwise the ACL text that names the command.
struct Call {
  std::string command;
  std::string window;
  ExecutionContext context;
  bool allowed;
};

TEST(RefuseCall, DecidesByCommandWindowAndOrigin) {
  const auto grant = run::granted_permissions();
  const auto local = ExecutionContext::kLocal;
  const auto remote = ExecutionContext::kRemote;
  std::vector<Call> calls;
  // The three windows share one grant, so from each of them a restart passes and an exit does not.
  for (const std::string window : {"main", "popup", "settings"}) {
    calls.push_back({"plugin:process|restart", window, local, true});
    calls.push_back({"plugin:process|exit", window, local, false});
    calls.push_back({"plugin:window|internal_toggle_maximize", window, local, true});
  }
  for (const std::string command : {"show", "hide", "close", "set_focus", "start_dragging"}) {
    calls.push_back({"plugin:window|" + command, "popup", local, true});
  }
  // Command names are compared letter by letter, so register_listener passes and registerListener
  // does not. get_settings_cmd is no plugin command and passes even from the unknown window
  // "other", as the grant's own_command_check is false.
  const std::vector<Call> fixed = {
      {"plugin:window|set_size", "popup", local, false},
      {"plugin:dialog|message", "settings", local, true},
      {"plugin:dialog|confirm", "settings", local, false},
      {"plugin:notification|register_listener", "main", local, true},
      {"plugin:notification|registerListener", "main", local, false},
      {"plugin:notification|remove_listener", "main", local, false},
      {"plugin:app|shell_version", "main", local, true},
      // A label is compared whole: no prefix, no case folding.
      {"plugin:process|restart", "other", local, false},
      {"plugin:process|restart", "Popup", local, false},
      {"plugin:process|restart", "popup2", local, false},
      {"get_settings_cmd", "other", local, true},
      {"get_settings_cmd", "settings", local, true},
      // A remote page is refused everything, the program's own commands included.
      {"get_settings_cmd", "settings", remote, false},
      {"plugin:process|restart", "main", remote, false},
      {"plugin:event|listen", "popup", remote, false},
      // Only the exact prefix makes a plugin command.
      {"Plugin:process|exit", "main", local, true},
  };
  calls.insert(calls.end(), fixed.begin(), fixed.end());

  for (const auto& call : calls) {
    const auto refusal = refuse_call(grant, call.command, call.window, call.context);
    const auto where =
        call.command + " from " + call.window + (call.context == remote ? " (remote)" : "");
    if (call.allowed) {
      EXPECT_EQ(refusal, std::nullopt) << where;
    } else {
      EXPECT_EQ(refusal, "Command " + call.command + " not allowed by ACL") << where;
    }
  }
}

TEST(RefuseCall, GrantsExactlyTheListedPluginCommandsToTheThreeWindows) {
  const auto grant = run::granted_permissions();
  // Pins the size of the list: granting one more plugin command, or one less, has to be matched
  // here.
  EXPECT_EQ(grant.allowed.size(), 127u);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_FALSE(grant.own_command_check);
  for (const auto& [name, entries] : grant.allowed) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].context, ExecutionContext::kLocal) << name;
    EXPECT_EQ(entries[0].windows, (std::vector<std::string>{"main", "popup", "settings"})) << name;
    EXPECT_TRUE(entries[0].webviews.empty()) << name;
  }
}

TEST(RefuseCall, AnUnknownWindowIsRefusedEveryPluginCommand) {
  const auto grant = run::granted_permissions();
  // Walks the grant itself and not a fixed list, so a command granted later is covered without a
  // change here. The second call differs only in the window, which shows that the window is what
  // causes the refusal.
  for (const auto& [name, entries] : grant.allowed) {
    EXPECT_NE(refuse_call(grant, name, "about", ExecutionContext::kLocal), std::nullopt) << name;
    EXPECT_EQ(refuse_call(grant, name, "settings", ExecutionContext::kLocal), std::nullopt) << name;
  }
}

TEST(RefuseCall, ADeniedEntryWinsOverAnAllowedOne) {
  auto grant = run::granted_permissions();
  // Denies the command to the popup alone. The allowed entry for it stays in place, so the popup's
  // refusal shows that deny goes first, and the call from main shows that a deny entry reaches no
  // further than the windows it names.
  grant.denied["plugin:process|restart"] = {{ExecutionContext::kLocal, {"popup"}, {}}};
  EXPECT_EQ(refuse_call(grant, "plugin:process|restart", "popup", ExecutionContext::kLocal),
            "Command plugin:process|restart not allowed by ACL");
  EXPECT_EQ(refuse_call(grant, "plugin:process|restart", "main", ExecutionContext::kLocal),
            std::nullopt);
}

// Only the part after the bar is named here, whereas the ACL text repeats the whole command.
TEST(PluginNotFound, NamesTheCommandAfterTheBar) {
  EXPECT_EQ(plugin_not_found_text("plugin:notification|register_listener"),
            "Command register_listener not found");
}

TEST(RefuseUrl, OpensOnlyTheFourSchemesOfTheOpenerScope) {
  const auto grant = run::granted_permissions();
  for (const std::string url : {"mailto:someone@example.org", "tel:+4912345", "http://example.org",
                                "https://example.org/a?b=c#d"}) {
    EXPECT_EQ(refuse_url(grant, url), std::nullopt) << url;
  }
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org",
                                "xhttp://example.org", "https:/example.org", ""}) {
    EXPECT_EQ(refuse_url(grant, url), "Not allowed to open url " + url) << url;
  }
}

TEST(RefuseUrl, DenyListWinsAndMissingScopeRefuses) {
  auto grant = run::granted_permissions();
  grant.global_scopes["opener"].deny = {"https://*.example.org/*secret*"};
  EXPECT_EQ(refuse_url(grant, "https://docs.example.org/a/secret/b"),
            "Not allowed to open url https://docs.example.org/a/secret/b");
  EXPECT_EQ(refuse_url(grant, "https://docs.example.org/a/b"), std::nullopt);
  EXPECT_EQ(refuse_url(grant, "https://example.org/secret"), std::nullopt);
  // With no scope left for the opener, even an https URL is refused: a missing scope allows
  // nothing.
  grant.global_scopes.clear();
  EXPECT_EQ(refuse_url(grant, "https://example.org"),
            "Not allowed to open url https://example.org");
}

}  // namespace
}  // namespace shell
