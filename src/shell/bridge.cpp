// The bridge between the page and the native side: the page's calls of commands, their
// answers, and the events the native side sends.
//
// WebKit's reply handler tells neither the frame nor the origin of a message, and by
// default every frame of a page sees it. So the handler lives only in a script world of
// its own, into which the bridge is injected for the page's origin and the top frame
// alone; the page's own world gets a small entry point with the one method the page
// calls, and the two talk through DOM events carrying JSON text. A page of any other
// origin, and every frame inside the page, has neither.
#include <cstdint>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "db/db.h"
#include "shell/desktop.h"

namespace shell {
namespace {

constexpr const char* kHandler = "tarnu";
constexpr const char* kBridgeWorld = "tarnu-bridge";

// The page's world: window.webkit.messageHandlers.tarnu.postMessage({cmd, args}) resolves
// with {ok, value} or {ok, error}; window.__tarnuEvent(name, payload) receives events.
constexpr const char* kPageEntry = R"JS((() => {
  const waiting = new Map();
  let next = 0;
  // A reply is two events, one right after the other: its call's id, then the reply's
  // JSON text.
  let replyTo = null;
  document.addEventListener("tarnu:reply-to", (event) => {
    replyTo = Number(event.detail);
  });
  document.addEventListener("tarnu:reply", (event) => {
    const id = replyTo;
    replyTo = null;
    const resolve = waiting.get(id);
    if (!resolve) return;
    waiting.delete(id);
    try {
      resolve(JSON.parse(String(event.detail)));
    } catch (error) {
      resolve({ ok: false, error: `The answer could not be read: ${error}` });
    }
  });
  document.addEventListener("tarnu:event", (event) => {
    const { name, payload } = JSON.parse(event.detail);
    if (typeof window.__tarnuEvent === "function") window.__tarnuEvent(name, JSON.parse(payload));
  });
  const tarnu = Object.freeze({
    postMessage(message) {
      return new Promise((resolve) => {
        const id = ++next;
        waiting.set(id, resolve);
        const call = { id, cmd: message?.cmd, args: message?.args ?? {} };
        document.dispatchEvent(new CustomEvent("tarnu:call", { detail: JSON.stringify(call) }));
      });
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ tarnu }) }),
  });
})();)JS";

// The bridge's world. It checks the origin once more itself: the page's world cannot
// change what location.origin says here.
constexpr const char* kBridge = R"JS((() => {
  if (location.origin !== "tarnu://localhost" || window.top !== window) return;
  const handler = window.webkit.messageHandlers.tarnu;
  // The native side answers with the reply's JSON text, which goes on as it is: a large
  // answer is parsed once, in the page's world, not here as well. The id travels apart
  // from the text: joined to it, a large reply would be copied whole once more in the
  // page's world before it is read.
  const answer = (id, reply) => {
    const text = typeof reply === "string" ? reply : JSON.stringify(reply);
    document.dispatchEvent(new CustomEvent("tarnu:reply-to", { detail: Number(id) }));
    document.dispatchEvent(new CustomEvent("tarnu:reply", { detail: text }));
  };
  document.addEventListener("tarnu:call", (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    handler.postMessage({ cmd: call.cmd, args: call.args }).then(
      (reply) => answer(call.id, reply),
      (error) => answer(call.id, { ok: false, error: String(error) }),
    );
  });
  globalThis.__tarnuBridge = Object.freeze({
    event(name, payload) {
      document.dispatchEvent(new CustomEvent("tarnu:event", { detail: JSON.stringify({ name, payload }) }));
    },
  });
})();)JS";

// The reply's JSON text, `json` between `before` and `after`, written in ASCII: every
// other character as its \u escape (a pair of them past U+FFFF), which JSON.parse reads
// back as the same character. WebKit holds a text of ASCII alone in one byte a character
// and any other in two, and a large reply is copied several times on its way to the page
// (into the script engine, across to the web process, into the page's world), each copy
// then half as large. A text that is not valid UTF-8, or too long for the decoder's
// 32-bit positions, goes as it is.
std::string ascii_reply(std::string_view before, std::string_view json, std::string_view after) {
  std::string out;
  if (json.size() > static_cast<size_t>(INT32_MAX) || !common::is_valid_utf8(json)) {
    out.reserve(before.size() + json.size() + after.size());
    out.append(before).append(json).append(after);
    return out;
  }
  // Each sequence of two or three bytes becomes one escape of six, one of four two escapes.
  size_t escaped_size = json.size();
  for (const char byte : json) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0xF0) {
      escaped_size += 8;
    } else if (c >= 0xE0) {
      escaped_size += 3;
    } else if (c >= 0xC0) {
      escaped_size += 4;
    }
  }
  out.reserve(before.size() + escaped_size + after.size());
  out.append(before);
  const auto escape = [&out](uint32_t unit) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit);
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(json.data());
  const auto length = static_cast<int32_t>(json.size());
  int32_t i = 0;
  while (i < length) {
    int32_t run = i;
    while (run < length && bytes[run] < 0x80) ++run;
    out.append(json, static_cast<size_t>(i), static_cast<size_t>(run - i));
    if (run == length) break;
    i = run;
    UChar32 code_point = 0;
    U8_NEXT(bytes, i, length, code_point);
    if (U_IS_BMP(code_point)) {
      escape(static_cast<uint32_t>(code_point));
    } else {
      escape(U16_LEAD(code_point));
      escape(U16_TRAIL(code_point));
    }
  }
  out.append(after);
  return out;
}

// {"ok":true,"value":VALUE} or {"ok":false,"error":TEXT} in ASCII. The answer is taken
// over: a large value's text is dropped once the reply's is written.
std::string reply_text(commands::Answer answer) {
  if (!answer) {
    return ascii_reply("", db::compact_text(common::Json{{"ok", false}, {"error", answer.error()}}),
                       "");
  }
  const std::string value = std::move(*answer).text();
  return ascii_reply(R"({"ok":true,"value":)", value, "}");
}

// One call of a page waiting for its answer. The reply must be answered on the main
// thread; an answer made elsewhere is queued there.
class PendingReply {
 public:
  PendingReply(Desktop& desktop, WebKitScriptMessageReply* reply, JSCContext* context)
      : desktop_(desktop),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (reply_ == nullptr) return;
    // A command that dropped its responder unanswered; the page still gets an answer,
    // and the reply is released where WebKit lives.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    desktop_.queue().post([reply, context] {
      webkit_script_message_reply_return_error_message(reply,
                                                       "The command ended without an answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // The answer is taken over and dropped once it is text, so that a large one's memory
  // can go back once the reply is made.
  void answer(commands::Answer result) {
    if (reply_ == nullptr) return;
    std::string text = reply_text(std::move(result));
    // As text: the bridge's world hands it on to the page's, which parses it once. The
    // script engine copies the bytes into a string of its own before this call returns;
    // unlike a C string, bytes given with their length are not first widened to two
    // bytes a character to find out that they are ASCII.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    const size_t size = text.size();
    text = std::string();
    commands::give_back_after_answer(size);
  }

 private:
  Desktop& desktop_;
  WebKitScriptMessageReply* reply_;
  // The script context the message came in, in which the answer is made.
  JSCContext* context_;
};

commands::Responder responder_for(Desktop& desktop, WebKitScriptMessageReply* reply,
                                  JSCValue* message) {
  auto pending = std::make_shared<PendingReply>(desktop, reply, jsc_value_get_context(message));
  return [&desktop, pending](commands::Answer answer) {
    if (desktop.on_main_thread()) {
      pending->answer(std::move(answer));
    } else {
      desktop.queue().post(
          [pending, answer = std::move(answer)]() mutable { pending->answer(std::move(answer)); });
    }
  };
}

// A call of the page: {cmd: NAME, args: {...}}.
struct Call {
  std::string name;
  common::Json args;
};

common::Result<Call> read_call(JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  if (text == nullptr) return common::fail("A command call must be a JSON object");
  auto parsed = common::parse_json_text(text);
  g_free(text);
  TARNU_ASSIGN_OR_RETURN(common::Json value, std::move(parsed));
  if (!value.is_object() || !value.contains("cmd") || !value["cmd"].is_string()) {
    return common::fail(R"(A command call must be {"cmd": NAME, "args": {...}})");
  }
  common::Json args = value.value("args", common::Json::object());
  if (!args.is_object()) return common::fail("The arguments of a command must be a JSON object");
  return Call{value["cmd"].get<std::string>(), std::move(args)};
}

void serve(Desktop& desktop, PageWindow& page, const Call& call, commands::Responder respond) {
  // The bridge exists only in pages of our origin; the view's address is checked anyway,
  // so a message still on its way from a page being replaced is refused too.
  const auto context = origin_of(webkit_web_view_get_uri(page.view)) == kPageOrigin
                           ? run::ExecutionContext::kLocal
                           : run::ExecutionContext::kRemote;
  if (auto refused = refuse_call(desktop.context().permissions, call.name, page.label, context)) {
    respond(tl::unexpected(std::move(*refused)));
    return;
  }
  if (call.name.starts_with("plugin:")) {
    if (!handle_plugin_command(desktop, page, call.name, call.args, respond)) {
      respond(tl::unexpected(plugin_not_found_text(call.name)));
    }
    return;
  }
  if (!desktop.hooks().command ||
      !desktop.hooks().command(call.name, call.args, page.label, desktop.app(), respond)) {
    respond(tl::unexpected(commands::command_not_found_text(call.name)));
  }
}

gboolean on_message(WebKitUserContentManager* content, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer desktop_pointer) {
  auto& desktop = *static_cast<Desktop*>(desktop_pointer);
  commands::Responder respond = responder_for(desktop, reply, message);
  auto call = read_call(message);
  if (!call) {
    respond(tl::unexpected(std::move(call.error())));
    return TRUE;
  }
  // The content manager belongs to exactly one view; find that view's window when the
  // call is served, since a call that waits for start-up may outlive its window.
  auto run = [&desktop, content, call = std::move(*call), respond]() mutable {
    PageWindow* page = desktop.find(content);
    if (page == nullptr) {
      respond(tl::unexpected(std::string("The window of this page is gone")));
      return;
    }
    serve(desktop, *page, call, std::move(respond));
  };
  if (desktop.started()) {
    run();
  } else {
    desktop.defer(std::move(run));
  }
  return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* content, Desktop& desktop) {
  const std::string allowed_pages = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed_pages.c_str(), nullptr};
  WebKitUserScript* entry =
      webkit_user_script_new(kPageEntry, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, entry);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(entry);
  webkit_user_script_unref(bridge);

  const std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &desktop);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         kBridgeWorld);
}

namespace {

// A view that the page hides never draws (WebKit runs no frames for it), so what counts is
// the page's first view in its root, which the first frame after the window is shown
// paints. A page that puts none there within a few seconds (its script failed) is shown
// as it is: a window asked for must appear, even blank.
constexpr const char* kFirstView = R"JS(
const root = document.getElementById("root");
if (root === null || root.children.length > 0) return true;
await new Promise((drawn) => {
  const watch = new MutationObserver(() => {
    if (root.children.length === 0) return;
    watch.disconnect();
    drawn();
  });
  watch.observe(root, { childList: true });
  setTimeout(() => {
    watch.disconnect();
    drawn();
  }, 3000);
});
return true;
)JS";

void on_first_view(GObject* view, GAsyncResult* result, gpointer desktop) {
  // Whatever the answer, a failed script included: no window may stay hidden for ever.
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  PageWindow* page = static_cast<Desktop*>(desktop)->find(WEBKIT_WEB_VIEW(view));
  if (page == nullptr || page->drawn) return;
  page->drawn = true;
  if (page->show_when_drawn) gtk_widget_show(page->window);
  if (page->focus_when_drawn) {
    gtk_window_present(GTK_WINDOW(page->window));
    gtk_widget_grab_focus(GTK_WIDGET(page->view));
  }
  page->show_when_drawn = page->focus_when_drawn = false;
}

}  // namespace

void await_first_view(PageWindow& page) {
  if (page.drawn) return;
  webkit_web_view_call_async_javascript_function(page.view, kFirstView, -1, nullptr, kBridgeWorld,
                                                 nullptr, nullptr, &on_first_view, page.desktop);
}

void send_event(PageWindow& page, const std::string& event, const std::string& payload_json) {
  // The event's name and payload travel as arguments, never as script text.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(
      page.view, "globalThis.__tarnuBridge.event(name, payload);", -1,
      g_variant_dict_end(&arguments), kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell
