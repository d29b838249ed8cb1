// The window shell: GTK 3 window, WebKitGTK view, the custom scheme serving the embedded files, the
// script-message bridge with deferred replies, events from any thread, and the navigation limits.
// The only translation unit that includes the toolkit.
#include "shell/window_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app_core/app_handle.hpp"
#include "base/log.hpp"
#include "jsonio/writer.hpp"
#include "shell/embedded_assets.hpp"

using app_core::AppHandle;
using app_core::AppOptions;
using app_core::EventSink;
using app_core::McpStdio;

namespace shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "[shell] ";

// The bridge, installed before any script of the page runs (top frame, the app's origin only). The
// page reaches the back end through this frozen global and nothing else.
constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  if (window.__ORVELLO_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.orvello_ipc;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const fail = (text) => Promise.reject(new Error(text));
  const ipc = {
    invoke(cmd, args) {
      if (typeof cmd !== 'string') return fail('invalid command name');
      if (cmd.startsWith('shell:')) return fail('shell operation ' + cmd + ' not allowed');
      let message;
      try {
        message = stringify({ cmd, args: args === undefined ? {} : args });
      } catch (e) {
        return fail(String((e && e.message) || e));
      }
      return post(message).then((text) => parse(text));
    },
    listen(event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return fail('listen needs an event name and a function');
      }
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return Promise.resolve(() => {
        const current = listeners.get(event);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) listeners.delete(event);
      });
    },
    dispatch(event, payloadJson) {
      const set = listeners.get(event);
      if (!set) return;
      let payload;
      try {
        payload = parse(payloadJson);
      } catch (e) {
        return;
      }
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  };
  Object.defineProperty(window, '__ORVELLO_IPC__', {
    value: Object.freeze(ipc), enumerable: false, writable: false, configurable: false,
  });
})();)js";

bool same_origin(const char* uri) { return uri && std::string_view(uri).starts_with(kAppOrigin); }

// What the window keeps; reached from the toolkit's callbacks on the main thread, and from event
// senders on any thread through `alive` and main-loop hand-offs.
struct WindowState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};  // false once the window is destroyed
  std::unique_ptr<CommandWorker> worker;
  std::optional<AppHandle> app;
  std::unique_ptr<RunningServices> services;  // owned here alone; stopped once the window has gone
};

// ---- events from any thread -------------------------------------------------------------------

struct Script {
  std::shared_ptr<WindowState> state;
  std::string source;
};

gboolean run_script(gpointer data) {
  auto* script = static_cast<Script*>(data);
  if (script->state->alive.load() && script->state->view) {
    webkit_web_view_evaluate_javascript(script->state->view, script->source.c_str(),
                                        static_cast<gssize>(script->source.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

class WindowEvents final : public EventSink {
 public:
  void attach(std::shared_ptr<WindowState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void emit(std::string_view name, std::string payload_json) override {
    std::shared_ptr<WindowState> state;
    {
      std::lock_guard lock(mutex_);
      state = state_;
    }
    if (!state || !state->alive.load()) return;
    // Both arguments travel as JS string literals; dispatch parses the payload once.
    std::string source = "window.__ORVELLO_IPC__&&window.__ORVELLO_IPC__.dispatch(";
    jsonio::escape_string_into(source, name);
    source += ",";
    jsonio::escape_string_into(source, payload_json);
    source += ");";
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_script, new Script{std::move(state), std::move(source)},
                               [](gpointer d) { delete static_cast<Script*>(d); });
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<WindowState> state_;  // guarded by mutex_
};

// ---- the bridge ---------------------------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  base::Result<std::string> result = std::string();
};

gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  if (p->result.ok()) {
    JSCValue* value = jsc_value_new_string(p->context, p->result.value().c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, p->result.error().message.c_str());
  }
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Only the app's own page may call the back end.
  if (!state->view || !same_origin(webkit_web_view_get_uri(state->view))) {
    webkit_script_message_reply_return_error_message(reply, "this page may not call the application");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message: not a text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
  const bool queued = state->worker->submit(std::move(message), [pending](base::Result<std::string> result) {
    pending->result = std::move(result);
    // Back to the main loop: the reply object belongs to the toolkit's thread.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply, pending, free_reply);
  });
  if (!queued) {
    pending->result = base::state_error("too many commands are waiting; try again");
    deliver_reply(pending);
    free_reply(pending);
  }
  return TRUE;
}

// ---- the custom scheme --------------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request) {
  static const char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = path ? find_asset(path) : nullptr;
  if (!asset) {
    finish_not_found(request);
    return;
  }
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, bytes.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                            owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// ---- navigation ---------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // No new window ever opens, and the view stays on the app's origin (a dropped file, a link, a script
  // redirect elsewhere are all refused).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !same_origin(uri)) {
    base::diag(kLog, std::string("navigation refused: ") + (uri && std::strlen(uri) < 200 ? uri : "(long address)"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  base::diag(kLog, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web process ran out of memory; reloading"
                                                                      : "web process ended; reloading");
  webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
}

// ---- the window ---------------------------------------------------------------------------------

// The window icon: a 32x32 RGBA ring on a dark rounded square, drawn here.
GdkPixbuf* make_icon() {
  constexpr int kSize = 32;
  guchar* pixels = static_cast<guchar*>(g_malloc(kSize * kSize * 4));
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + (y * kSize + x) * 4;
      const double dx = x - 15.5, dy = y - 15.5;
      const double r = std::sqrt(dx * dx + dy * dy);
      const bool corner = (std::abs(dx) > 11.5 && std::abs(dy) > 11.5) &&
                          std::hypot(std::abs(dx) - 11.5, std::abs(dy) - 11.5) > 4.0;
      const bool ring = r >= 7.5 && r <= 11.5;
      p[0] = ring ? 0x7A : 0x14;
      p[1] = ring ? 0xA2 : 0x1B;
      p[2] = ring ? 0xFF : 0x2B;
      p[3] = corner ? 0 : 0xFF;
    }
  }
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4,
                                  [](guchar* d, gpointer) { g_free(d); }, nullptr);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  state->alive.store(false);
  state->view = nullptr;
  if (state->app) on_window_destroyed(*state->app, 5s);
  gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (state->window) gtk_widget_destroy(state->window);
}

struct Automation {
  WebKitWebView* view;
};

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Automation*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Orvello");
  webkit_application_info_set_version(info, 0, 4, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

// end_process() ends the process without tearing the toolkit down. GTK, WebKit (whose own threads
// still run) and fontconfig keep process-wide state that their static destructors and exit handlers
// are not made to free under running threads, and in sanitizer builds the leak check at exit would
// fail a clean close on what they keep. Whatever of ours ran is stopped and freed before this.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int run(int argc, char** argv, AppComposition composition) {
  const bool mcp = has_mcp_flag(argc, argv);
  McpStdio stdio;
  if (mcp) {
    // From here on descriptor 1 is standard error; the MCP protocol has a descriptor of its own.
    auto kept = keep_stdout_for_protocol();
    if (!kept) {
      std::fprintf(stderr, "orvello_app: %s\n", kept.error().message.c_str());
      return 1;
    }
    stdio = *kept;
  }
  const bool automation = composition.allow_automation && has_argument(argc, argv, "--automation");
  if (!automation) {
    // An inspector server would let any local program drive the page.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  int gtk_argc = 1;
  char* gtk_argv_storage[] = {argv[0], nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "orvello_app: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  g_set_prgname("orvello");
  g_set_application_name("Orvello");

  auto state = std::make_shared<WindowState>();
  auto events = std::make_shared<WindowEvents>();
  events->attach(state);
  AppOptions options;
  options.mcp_mode = mcp;
  options.events = events;
  state->app.emplace(std::move(options));

  // The window "shell".
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  gtk_widget_set_name(window, "shell");
  gtk_window_set_title(GTK_WINDOW(window), "Orvello");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
  GdkGeometry hints{};
  hints.min_width = 760;
  hints.min_height = 540;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  // An ephemeral context: the front end keeps nothing in web storage, and nothing of WebKit's lands
  // in the user's folders.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "orvello", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "orvello");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvello");
  webkit_web_context_set_automation_allowed(context, automation);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"orvello://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::orvello_ipc", G_CALLBACK(on_bridge_message),
                   state.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvello_ipc", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);  // WebKitGTK's own name
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation", automation,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  state->view = view;
  static Automation automation_view{nullptr};
  automation_view.view = view;
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &automation_view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), state.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  // Set-up runs after the window exists and before any command is served.
  SetupParts parts = composition.parts();
  parts.mcp_stdio = stdio;
  auto ready = setup_app(*state->app, std::move(parts));
  if (!ready.ok()) {
    std::fprintf(stderr, "orvello_app: set-up failed: %s\n", ready.error().message.c_str());
    end_process(1);  // set-up failed before it started any thread of ours
  }
  state->services = std::move(*ready);
  state->worker = std::make_unique<CommandWorker>(*state->app, kCommandBacklog, std::move(composition.extra_commands));
  webkit_web_view_load_uri(view, std::string(kStartPage).c_str());

  gtk_main();

  // The engine has stopped with the window. The other threads end before the process does: the
  // command worker after the command in its hands, then the MCP bridge, the chat poller and the
  // assistant (RunningServices::stop(), each wait bounded). The services are freed unless a thread
  // that did not end in time still uses them.
  state->worker.reset();
  state->services.reset();
  end_process(0);
}

}  // namespace shell
