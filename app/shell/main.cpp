// j8_remote: the GTK window holding the page, the app's URI scheme, the one
// message handler the page calls commands through, the tray, notifications
// and the single instance. The only unit that includes GTK and WebKit.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/crypto/openssl_exit.hpp"
#include "app/core/args.hpp"
#include "app/bridge/bridge.hpp"
#include "app/core/command.hpp"
#include "app/core/program.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/cli.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/modules.hpp"
#include "app/stream/streaming.hpp"
#include "app/shell/window_state.hpp"
#include "base/fs/state_file.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/process/own_program.hpp"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace j8::app;
using namespace j8::app::shell;

namespace {

constexpr const char* kScheme = "j8remote-app";
// Must begin with kScheme: serve_scheme answers only addresses under this origin, and
// on_script_message reports it as the caller's origin for the app's own pages.
constexpr const char* kOrigin = "j8remote-app://localhost";
// The message handler and kBridgeScript are both registered under this world name. If the two
// differed, the script would find no window.webkit.messageHandlers.j8 to forward to.
constexpr const char* kBridgeWorld = "j8bridge";
constexpr const char* kVersion = "0.1.0";

// When the process began its own work, for the first-paint report.
const auto kStarted = std::chrono::steady_clock::now();

// The page's side of the bridge, in the page's own world: the standard
// window.webkit.messageHandlers.j8.postMessage, carried by window messages
// to the script of the bridge's world, which alone sees the real handler.
constexpr const char* kPageShim = R"JS((function () {
  var pending = new Map(), next = 1;
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || !d || typeof d.j8reply !== "number") return;
    var p = pending.get(d.j8reply);
    if (!p) return;
    pending.delete(d.j8reply);
    if (d.ok) p.resolve(d.value); else p.reject(new Error(d.error));
  });
  var handler = { postMessage: function (msg) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      window.postMessage({ j8call: id, msg: msg }, "*");
    });
  } };
  var handlers = {};
  Object.defineProperty(handlers, "j8", { value: handler });
  Object.defineProperty(window, "webkit", { value: { messageHandlers: handlers } });
})();)JS";

// In the bridge's world of every frame: forwards the page's calls with
// whether they come from the top frame, and hands the answers back.
constexpr const char* kBridgeScript = R"JS((function () {
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (e.source !== window || !d || typeof d.j8call !== "number") return;
    var msg = d.msg || {};
    var call = { cmd: String(msg.cmd), args: msg.args === undefined ? {} : msg.args,
                 top: window === window.top, origin: location.origin };
    var answer = function (r) { r.j8reply = d.j8call; window.postMessage(r, "*"); };
    window.webkit.messageHandlers.j8.postMessage(call).then(
      function (v) { answer({ ok: true, value: v === undefined ? null : v }); },
      function (err) { answer({ ok: false, error: err && err.message !== undefined ? err.message : String(err) }); });
  });
})();)JS";

struct Shell;
// The one Shell of the process, for GTK and WebKit callbacks that carry no state of their own.
// main sets it before the application runs and clears it after the modules and the runtime have
// shut down.
Shell* g_shell = nullptr;

// Runs `fn` on the main loop.
template <class F>
void on_main(F fn) {
  // The function object moves to the heap because it may run after the caller has returned; the
  // destroy notify deletes it. On the thread that already owns the main context GLib calls it at
  // once, inside on_main, so callers must not hold a lock that fn also takes.
  auto* p = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<F*>(data); });
}

// A JSON string is also a JavaScript literal, so quotes, backslashes and line breaks in the text
// cannot end the literal in the scripts built below.
std::string js_string(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// Messages to the page, in the order given, from any thread.
class PageImpl : public Page {
 public:
  void set_view(WebKitWebView* view) { view_ = view; }
  void emit(std::string_view event, json::value payload) override {
    // The leading test makes the script do nothing on a page that has not defined __j8_native yet.
    // The event is then lost and no error is raised, which is why handle_deep_link sends its event
    // twice.
    push("window.__j8_native && window.__j8_native.event(" + js_string(event) + ", " + json::serialize(payload) + ")");
  }
  void channel_message(std::uint64_t id, std::uint64_t index, json::value message) override {
    push("window.__j8_native && window.__j8_native.channel(" + std::to_string(id) + ", " + std::to_string(index) +
         ", " + json::serialize(message) + ")");
  }
  // A run of messages in one script: a busy socket's frames cost the main
  // loop one evaluation, not one each.
  void channel_messages(std::uint64_t id, std::uint64_t first, json::array messages) override {
    push("window.__j8_native && window.__j8_native.channels(" + std::to_string(id) + ", " + std::to_string(first) +
         ", " + json::serialize(messages) + ")");
  }

 private:
  void push(std::string script) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      // A queue that already holds scripts has a flush on its way, and that flush takes
      // everything. Three pushes before it runs thus cost one callback, and the order of the queue
      // is the order of evaluation.
      schedule = queue_.empty();
      queue_.push_back(std::move(script));
    }
    // Called after the lock is released: on the main thread flush can run right here, and it locks
    // the same mutex.
    if (schedule) on_main([this] { flush(); });
  }
  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      // Swapping the queue out keeps the lock short, so other threads can push while the scripts
      // are handed over. A push during that time finds the queue empty and schedules the next
      // flush.
      batch.swap(queue_);
    }
    for (const std::string& s : batch) {
      // Until on_startup has called set_view there is no view, and a batch flushed before that is
      // dropped, not kept.
      if (view_ != nullptr)
        webkit_web_view_evaluate_javascript(view_, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  WebKitWebView* view_ = nullptr;
  std::mutex mutex_;
  std::deque<std::string> queue_;
};

// Shared by the waiting coroutine and the dialog's callback, so it lives until both have let go.
// `yes` is written before `done` is set and read only after the wait, which is what orders the two
// threads.
struct Answer {
  j8::async::Event done;
  bool yes = false;
};

class GtkDialogs : public Dialogs {
 public:
  // `parent` is the address of the window pointer, not the window: main builds this object before
  // on_startup creates the window, and the pointer is read when a dialog opens. A value in
  // `scripted` answers each question without a dialog.
  GtkDialogs(j8::async::Runtime& runtime, GtkWindow** parent, std::optional<bool> scripted)
      : runtime_(runtime), parent_(parent), scripted_(scripted) {}
  boost::asio::awaitable<bool> confirm(Confirmation q) override {
    if (scripted_) co_return *scripted_;
    auto answer = std::make_shared<Answer>();
    auto executor = runtime_.executor();
    GtkWindow** parent = parent_;
    // The dialog has to run on the GTK thread, while the coroutine waits on its event without
    // blocking a thread of the runtime. gtk_dialog_run spins a nested main loop, so other
    // callbacks can run while the question is open.
    on_main([q = std::move(q), answer, executor, parent] {
      GtkWidget* d = gtk_message_dialog_new(*parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            q.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", q.message.c_str());
      gtk_dialog_add_button(GTK_DIALOG(d), q.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), q.ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_window_set_title(GTK_WINDOW(d), q.title.c_str());
      gint r = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Cancel, Escape and closing the dialog all give another response than OK, so each counts as
      // a no.
      answer->yes = r == GTK_RESPONSE_OK;
      // The event is set on the runtime's executor and not on the GTK thread, so the coroutine
      // side touches it from its own executor.
      boost::asio::post(executor, [answer] { answer->done.set(); });
    });
    co_await answer->done.wait();
    co_return answer->yes;
  }

 private:
  j8::async::Runtime& runtime_;
  GtkWindow** parent_;
  std::optional<bool> scripted_;
};

// `automation` and `scripted` are filled only in builds with J8_REMOTE_TEST_BUILD; in other builds
// they keep these defaults.
struct Options {
  bool hidden = false;
  bool automation = false;
  std::string scripted;  // scenario file
};

// All state of the running app. The widget pointers stay null until on_startup, which does not run
// in a process that merely hands its arguments to a running instance. ctx points at runtime, page
// and dialogs inside this object, so a Shell must stay at one address. Members are destroyed in
// reverse order, so modules and commands go before the context and runtime they were built on.
struct Shell : Desktop {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* item_computers = nullptr;
  GtkWidget* item_approvals = nullptr;
  GtkWidget* item_streaming = nullptr;
  GtkWidget* item_stop = nullptr;
  // Found once, at the end of build_tray. It decides whether --hidden is obeyed and whether
  // closing the window hides it.
  bool tray_ready = false;
  bool first_command_line = true;
  Options options;

  j8::async::Runtime runtime;
  PageImpl page;
  std::unique_ptr<GtkDialogs> dialogs;
  AppContext ctx;
  CommandTable table{kOrigin};
  std::unique_ptr<ShellCommands> commands;
  std::unique_ptr<Modules> modules;

  void set_tray(const TrayTexts& t) override {
    // build_tray creates the menu items right after the indicator, so this one test covers the
    // item pointers below as well.
    if (indicator == nullptr) throw CommandError("unavailable", "the tray is not there");
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_computers), t.computers.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_approvals), t.approvals.c_str());
    gtk_widget_set_sensitive(item_approvals, t.approvals_enabled);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_streaming), t.streaming.c_str());
    gtk_widget_set_sensitive(item_stop, t.stop_enabled);
    app_indicator_set_title(indicator, t.tooltip.c_str());
  }
  void notify(const std::string& title, const std::string& body) override {
    // libnotify is started on the first notification; main ends it only if that happened.
    if (!notify_is_initted()) notify_init("J8 Remote");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      // A failure may come without a GError, hence the fallback text. The error is copied into
      // `why` before it is freed.
      std::string why = error ? error->message : "the notification service did not answer";
      if (error) g_error_free(error);
      throw CommandError("unavailable", why);
    }
  }
};

// Saves the window's size and place while it is shown; a failure only
// loses the saved place.
void save_window_state() {
  // A hidden window is passed over, so quitting from the tray keeps the place saved when the
  // window was closed to it.
  if (g_shell == nullptr || g_shell->window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(g_shell->window))) return;
  WindowState st;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g_shell->window));
  // A window that is not realized has no GdkWindow; it counts as neither maximized nor fullscreen.
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  st.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  st.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  gtk_window_get_size(g_shell->window, &st.width, &st.height);
  int x = 0, y = 0;
  gtk_window_get_position(g_shell->window, &x, &y);
  st.x = x;
  st.y = y;
  try {
    stdfs::path path = window_state_path();
    std::error_code ec;
    // The error code form keeps this call from throwing; a directory that is already there is no
    // error.
    stdfs::create_directories(path.parent_path(), ec);
    j8::fs::write_file_atomically(path, window_state_text(st));
  } catch (const std::exception&) {
  }
}

// Runs after on_startup has set the default size and centring, and before the window is first
// shown. A missing file or text that read_window_state refuses leaves those defaults, 1240 by 800
// in the centre.
void restore_window_state(GtkWindow* window) {
  std::ifstream in(window_state_path());
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto st = read_window_state(text.str());
  if (!st) return;
  gtk_window_set_default_size(window, st->width, st->height);
  // The place needs both coordinates. GTK_WIN_POS_NONE takes back the centring asked for in
  // on_startup before the saved place is applied.
  if (st->x && st->y) {
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, *st->x, *st->y);
  }
  if (st->maximized) gtk_window_maximize(window);
  if (st->fullscreen) gtk_window_fullscreen(window);
}

void show_main_window() {
  if (g_shell == nullptr || g_shell->window == nullptr) return;
  // Each call covers another state: show_all a window hidden to the tray, deiconify a minimized
  // one, present one that lies behind others.
  gtk_widget_show_all(GTK_WIDGET(g_shell->window));
  gtk_window_deiconify(g_shell->window);
  gtk_window_present(g_shell->window);
}

void handle_deep_link(const std::string& link) {
  auto target = deep_link_target(link);
  // A refused link ends here without showing the window or telling the page.
  if (!target) return;
  show_main_window();
  g_shell->page.emit("j8stream-open", json::string(*target));
  // A page still loading misses the first event.
  auto* copy = new std::string(*target);
  // The same target goes out again after 1.5 seconds, so a page that was ready the first time gets
  // it twice and must bear the repeat. The copy belongs to the timer, whose destroy notify deletes
  // it.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1500,
      [](gpointer data) -> gboolean {
        g_shell->page.emit("j8stream-open", json::string(*static_cast<std::string*>(data)));
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer data) { delete static_cast<std::string*>(data); });
}

// The scheme's answers, from the compiled-in store only.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string u = uri ? uri : "";
  std::string prefix = std::string(kOrigin);
  if (u.compare(0, prefix.size(), prefix) != 0 || (u.size() > prefix.size() && u[prefix.size()] != '/')) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Served> served;
  // WebKit calls this function from C code, which an exception must not cross, so a throwing
  // lookup is answered like an asset that does not exist.
  try {
    served = serve_asset(embedded_assets(), path ? path : "");
  } catch (const std::exception&) {
  }
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The body moves to the heap so that GBytes can point at it without another copy. It is deleted
  // when the last reference to the bytes goes, which may be long after this function has returned.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The headers replace what the response knew, its content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // Sent only for assets that serve_asset gives a policy.
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  // Tells the engine to keep to the declared content type and not to guess one from the bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop this function's own references; WebKit holds the response, and through it the
  // stream and the bytes, until it has read them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool allowed_navigation(std::string_view uri) {
  std::string app = std::string(kOrigin) + "/";
  return uri == "about:blank" || uri == kOrigin || uri.substr(0, app.size()) == app;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default, TRUE says it was made here. Responses must
  // leave before the cast below, which holds for navigation and new-window decisions only.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && allowed_navigation(uri)) return FALSE;
  // Reached by addresses outside the app and by every request for a new window, even one for the
  // app's own pages.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One call of the page: {cmd, args, top, origin} from the bridge's world.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(value, 0);
  json::value msg;
  std::error_code ec;
  // With an error code the parser does not throw; malformed text leaves a null value, which the
  // check for "cmd" turns into bad_request.
  if (text) msg = json::parse(text, ec);
  g_free(text);
  JSCContext* jsc = jsc_value_get_context(value);
  // The answer can come long after this handler has returned, so the context and the reply are
  // each kept by a reference. The closure in `finish` drops both, so it must run exactly once per
  // call: never would leave the page's promise pending, twice would release them twice.
  g_object_ref(jsc);
  webkit_script_message_reply_ref(reply);
  auto finish = [jsc, reply](Outcome out) {
    // Outcomes may arrive on a runtime thread, while the JavaScript and WebKit objects belong to
    // the main thread.
    on_main([jsc, reply, out = std::move(out)] {
      if (out.ok) {
        std::string j = json::serialize(out.value);
        JSCValue* v = jsc_value_new_from_json(jsc, j.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, out.error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  };
  const json::object* o = msg.if_object();
  const json::value* cmd = o ? o->if_contains("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) {
    finish(Outcome{false, nullptr, "bad_request: a call names its command"});
    // TRUE tells WebKit that the reply is taken care of, now or later.
    return TRUE;
  }
  json::object args;
  // Arguments that are missing or not an object become an empty object, so a command always sees
  // an object.
  if (const json::value* a = o->if_contains("args"); a && a->is_object()) args = a->as_object();
  const json::value* top = o->if_contains("top");
  Caller caller;
  caller.window = "main";
  // Taken from the bridge script, which compares window with window.top in its own world; a
  // missing or non-boolean value counts as not the main frame.
  caller.main_frame = top && top->is_bool() && top->as_bool();
  // The top frame's origin is the view's own document, not what it says.
  const char* view_uri = webkit_web_view_get_uri(g_shell->view);
  std::string u = view_uri ? view_uri : "";
  caller.origin = allowed_navigation(u) && u != "about:blank" ? kOrigin : u;
  g_shell->table.dispatch(caller, cmd->as_string(), std::move(args), g_shell->ctx, finish);
  return TRUE;
}

// Fills the command table with what the desktop answers itself. The handlers reach the Shell by
// reference or through g_shell, which are the same object, and it outlives them because it owns
// the table.
void add_framework_functions(Shell& s) {
  s.table.add_framework("app:version", [](const Call&) -> json::value { return kVersion; });
  s.table.add_framework("window:set_theme", [](const Call& call) -> json::value {
    std::optional<std::string> theme = arg_optional_string(call, "theme");
    GtkSettings* settings = gtk_settings_get_default();
    // Checked before any setting is touched, so a wrong name changes nothing. No theme is a valid
    // value and hands the choice back to the desktop's own setting.
    if (theme && *theme != "light" && *theme != "dark") throw_bad_arg(call, "theme", "expected light, dark or null");
    if (theme) g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == "dark", nullptr);
    else gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    return nullptr;
  });
  s.table.add_framework("window:start_dragging", [](const Call&) -> json::value {
    // The request arrives as a script message with no GDK event at hand, so the pointer's place on
    // the screen is asked from the seat. The drag is begun as if by button 1, at 0, 0 when there
    // is no pointer.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(g_shell->window, 1, x, y, GDK_CURRENT_TIME);
    return nullptr;
  });
  for (const char* name : {"window:set_focus", "window:show", "window:unminimize"}) {
    s.table.add_framework(name, [](const Call&) -> json::value {
      show_main_window();
      return nullptr;
    });
  }
  // Both permission answers are constants; a notification service that does not answer shows up as
  // the error of notification:notify.
  s.table.add_framework("notification:is_permission_granted", [](const Call&) -> json::value { return true; });
  s.table.add_framework("notification:request_permission", [](const Call&) -> json::value { return "granted"; });
  s.table.add_framework("notification:notify", [&s](const Call& call) -> json::value {
    std::string title = arg_string(call, "title");
    std::string body = arg_optional_string(call, "body").value_or("");
    s.notify(title, body);
    return nullptr;
  });
  s.table.add_framework("opener:open_url", [&s](const Call& call) -> json::value {
    std::string url = arg_string(call, "url");
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) throw CommandError("opener", url + " is not allowed");
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(s.window, url.c_str(), GDK_CURRENT_TIME, &error)) {
      std::string why = error ? error->message : "no browser";
      if (error) g_error_free(error);
      throw CommandError("opener", why);
    }
    return nullptr;
  });
}

#ifdef J8_REMOTE_TEST_BUILD
// Every command answered from a scenario file, each call appended to its
// record: the stub bridge of the page's own tests.
void script_commands(Shell& s, const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Shared by the handlers of all commands, as is the log, because they live on in the table after
  // this function returns.
  auto scenario = std::make_shared<json::value>(json::parse(text.str()));
  // Calls are appended beside the scenario under the suffix ".calls", unless the scenario names
  // another file in "record".
  std::string record = file + ".calls";
  if (const json::value* r = scenario->as_object().if_contains("record"); r && r->is_string())
    record = std::string(r->as_string());
  auto log = std::make_shared<std::ofstream>(record, std::ios::app);
  for (std::string_view name : command_names()) {
    // `name` is captured as a view, so the text behind command_names() must outlive the table.
    s.table.set_sync(name, [scenario, log, name](const Call& call) -> json::value {
      *log << json::serialize(json::object{{"cmd", name}, {"args", call.args}}) << "\n";
      // Flushed per call, so a test can read the record as soon as it has the answer, or the
      // error.
      log->flush();
      const json::value* commands = scenario->as_object().if_contains("commands");
      const json::value* entry = commands && commands->is_object() ? commands->as_object().if_contains(name) : nullptr;
      if (entry == nullptr) throw CommandError("unsupported", std::string(name) + " is not in the scenario");
      if (const json::object* e = entry->if_object()) {
        if (const json::value* err = e->if_contains("error"); err && err->is_string()) {
          std::string text(err->as_string());
          // The text splits at the first ": ", so "not_found: gone" throws the code "not_found"
          // with the message "gone"; without a separator the code is "error".
          std::size_t colon = text.find(": ");
          if (colon == std::string::npos) throw CommandError("error", text);
          throw CommandError(text.substr(0, colon), text.substr(colon + 2));
        }
        if (const json::value* ch = e->if_contains("channel"); ch && ch->is_object()) {
          Channel channel = call.channel(ch->as_object().at("arg").as_string());
          // The messages are sent before the command's own answer is returned.
          for (const json::value& m : ch->as_object().at("messages").as_array()) channel.send(m);
        }
        // An entry with "channel" but no "value" answers null. An entry with neither is itself the
        // answer, so a scenario can give 5 or {"a":1} directly.
        if (e->contains("channel") || e->contains("value")) {
          const json::value* v = e->if_contains("value");
          return v ? *v : json::value(nullptr);
        }
      }
      return *entry;
    });
  }
}
#endif

// Whether a tray host shows status items now; without one a hidden window
// could not be brought back, so it is not hidden.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Asks the session bus whether the status notifier watcher's name has an owner. The call blocks
  // start-up for at most 2000 ms, and an error or a timeout counts as no tray.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

// Needs s.window for the accelerator group, so it runs after the window is made. Without an
// indicator it returns early and tray_ready stays false.
void build_tray(Shell& s) {
  s.indicator = app_indicator_new("ded.i8.stream", "computer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (s.indicator == nullptr) return;
  GtkWidget* menu = gtk_menu_new();
  auto item = [&](const char* label, bool enabled, void (*fn)()) {
    GtkWidget* w = gtk_menu_item_new_with_label(label);
    gtk_widget_set_sensitive(w, enabled);
    // The function pointer itself travels as the signal's user data, and the swapped connection
    // hands it over as first argument. That is why the callbacks given to `item` must be lambdas
    // without captures. A null fn makes a row that only shows text.
    if (fn) g_signal_connect_swapped(w, "activate", G_CALLBACK(+[](gpointer f) { reinterpret_cast<void (*)()>(f)(); }),
                                     reinterpret_cast<gpointer>(fn));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
  };
  GtkWidget* open = item("Open J8 Remote", true, [] { show_main_window(); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  // These labels stand until the first set_tray, which also decides whether the approvals and stop
  // items can be clicked.
  s.item_computers = item("Checking computers\u2026", false, nullptr);
  s.item_approvals = item("No requests waiting", false, [] {
    show_main_window();
    g_shell->page.emit("tray-open-approvals", nullptr);
  });
  s.item_streaming = item("No one is streaming this computer", false, nullptr);
  s.item_stop = item("Stop", false, [] { g_shell->page.emit("tray-stop-stream", nullptr); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* quit = item("Quit J8 Remote", true, [] { g_application_quit(G_APPLICATION(g_shell->app)); });
  GtkAccelGroup* accel = gtk_accel_group_new();
  // The group hangs on the window, so Ctrl+Q works while the window has the focus and not just in
  // the open menu.
  gtk_window_add_accel_group(s.window, accel);
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(s.indicator, GTK_MENU(menu));
  // A secondary click on the icon, usually the middle button, does the same as the "Open" item.
  app_indicator_set_secondary_activate_target(s.indicator, open);
  app_indicator_set_title(s.indicator, "J8 Remote");
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  s.tray_ready = tray_host_present();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "j8_remote");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver's request for a view is answered with the app's one view, shown first, and no new
  // one is made.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     show_main_window();
                     return g_shell->view;
                   }),
                   nullptr);
}

// GApplication emits this once, in the primary instance, before its first command line. The steps
// build on each other: the scheme belongs to the context, the handler and scripts to the content
// manager, and the view takes both when it is constructed.
void on_startup(GApplication* gapp, gpointer) {
  Shell& s = *g_shell;
  s.window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(gapp)));
  gtk_window_set_title(s.window, "J8 Remote");
  gtk_window_set_default_size(s.window, 1240, 800);
  GdkGeometry min{};
  min.min_width = 960;
  min.min_height = 620;
  gtk_window_set_geometry_hints(s.window, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(s.window, "computer");
  restore_window_state(s.window);

  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // Secure makes the engine treat the app's pages as a secure context, as it does with https;
  // CORS-enabled lets cross-origin rules apply to requests for the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (s.options.automation) {
#ifdef J8_REMOTE_TEST_BUILD
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#endif
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "j8", kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::j8", G_CALLBACK(on_script_message), nullptr);
  // Both scripts go in at document start, so window.webkit is there before the page's own scripts
  // look for it. The shim names no world and so lands in the page's own.
  WebKitUserScript* shim = webkit_user_script_new(kPageShim, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(shim);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef J8_REMOTE_TEST_BUILD
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  // The content manager and the automation flag can be given only at construction, hence
  // g_object_new with properties.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation",
                                        s.options.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to both, so these two are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  if (const char* report = std::getenv("J8_REMOTE_REPORT_PAINT")) {
    // The start-up benchmark: milliseconds until the page's first frame.
    static std::string mode = report;
    g_signal_connect(s.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       webkit_web_view_evaluate_javascript(
                           view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))", -1,
                           nullptr, nullptr, nullptr,
                           [](GObject*, GAsyncResult*, gpointer) {
                             auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                 kStarted);
                             std::fprintf(stderr, "first paint %.1f ms\n", ms.count());
                             // With J8_REMOTE_REPORT_PAINT=exit the app quits after the report;
                             // any other value just prints. `mode` is static so that this lambda,
                             // which captures nothing, can read it.
                             if (mode == "exit") g_application_quit(G_APPLICATION(g_shell->app));
                           },
                           nullptr);
                     }),
                     nullptr);
  }
  if (s.options.automation) {
    // The driver ends its session by closing the page.
    g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                       g_application_quit(G_APPLICATION(g_shell->app));
                     }),
                     nullptr);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // From here on flush has a view to send the page's messages to.
  s.page.set_view(s.view);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // Saved before hiding, since save_window_state passes over a window that is
                     // not visible. Returning TRUE below keeps GTK from destroying the hidden
                     // window.
                     save_window_state();
                     if (!g_shell->tray_ready) return FALSE;
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);

  build_tray(s);
  // Loaded last, when the scheme, the scripts and the signal handlers are in place for the first
  // document.
  webkit_web_view_load_uri(s.view, (std::string(kOrigin) + "/").c_str());
  g_application_hold(gapp);
}

// Runs in the primary instance, for its own start and for each later start, whose arguments
// GApplication sends over. on_startup has run by then, so the window exists and tray_ready is
// known.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  Shell& s = *g_shell;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  bool hidden = false;
  std::vector<std::string> links;
  for (gint i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden") hidden = true;
    // Just the cheap check; handle_deep_link judges the link in full and ignores a refused one.
    // Several links on one command line are handled in order.
    if (looks_like_deep_link(a)) links.push_back(a);
  }
  g_strfreev(argv);
  if (s.first_command_line) {
    s.first_command_line = false;
    // --hidden is obeyed only with a tray to bring the window back from. A valid link still shows
    // it, through handle_deep_link.
    if (!(hidden && s.tray_ready)) show_main_window();
  } else if (!hidden || !links.empty()) {
    // A second start brings the window forward even when its link is refused.
    show_main_window();
  }
  for (const std::string& l : links) handle_deep_link(l);
  return 0;
}

// Answers on standard output with one line of JSON. The two asking verbs get a fixed "unsupported"
// status and exit code 0; register, unregister and anything else get an error text and 1. A
// missing verb is reported as an unknown, empty one.
int helper_mode(int argc, char** argv) {
  std::string verb = argc > 2 ? argv[2] : "";
  if (verb == "status" || verb == "open-settings") {
    std::cout << R"({"status":"unsupported","running":false,"program":null,"pid":null,"app_has_helper":false,)"
                 R"("app_path":null,"app_in_protected_folder":null})"
              << "\n";
    return 0;
  }
  std::string message = (verb == "register" || verb == "unregister")
                            ? "the J8 background helper exists on macOS only"
                            : "unknown verb `" + verb + "` (status, register, unregister, open-settings)";
  std::cout << json::serialize(json::object{{"error", message}, {"status", "unsupported"}}) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  j8::crypto::keep_openssl_through_exit();
  // The three modes below count only as first argument, and they return before a Shell or a GTK
  // application exists.
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--helper") return helper_mode(argc, argv);
  if (first == "--self-check") {
    j8::app::AppContext none;
    std::cout << j8::app::stream::Streaming(none).self_check() << "\n";
    return 0;
  }
  if (first == "--presence-test") return j8::app::bridge::presence_test();

  auto shell = std::make_unique<Shell>();
  g_shell = shell.get();
  Options& o = shell->options;
  std::optional<bool> scripted_confirm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden") o.hidden = true;
#ifdef J8_REMOTE_TEST_BUILD
    if (a == "--automation") o.automation = true;
    if (a == "--scripted" && i + 1 < argc) o.scripted = argv[i + 1];
#endif
  }
#ifdef J8_REMOTE_TEST_BUILD
  // Tests that reach commands asking the person answer them this way.
  if (const char* c = std::getenv("J8_REMOTE_CONFIRM")) scripted_confirm = std::string_view(c) == "yes";
#endif
  // A scenario overrides J8_REMOTE_CONFIRM. Its questions are answered with yes unless "confirm"
  // is the boolean false.
  if (!o.scripted.empty()) {
    std::ifstream in(o.scripted);
    std::stringstream t;
    t << in.rdbuf();
    json::value v = json::parse(t.str());
    const json::value* c = v.as_object().if_contains("confirm");
    scripted_confirm = c == nullptr || !c->is_bool() || c->as_bool();
  }
  shell->dialogs = std::make_unique<GtkDialogs>(shell->runtime, &shell->window, scripted_confirm);
  shell->ctx = AppContext{&shell->runtime, &shell->page, shell->dialogs.get()};

  SetupPlaces places;
  if (const char* h = std::getenv("HOME")) places.home = h;
  stdfs::path exe_dir;
  // If the program's own path cannot be found, exe_dir stays empty and start-up goes on.
  try {
    exe_dir = j8::process::own_program().parent_path();
  } catch (const std::exception&) {
  }
  places.resources = exe_dir;
  places.expected_digest = std::string(expected_cli_digest());
#ifdef J8_REMOTE_TEST_BUILD
  if (const char* port = std::getenv("J8_REMOTE_DAEMON_PORT")) places.port = static_cast<std::uint16_t>(std::atoi(port));
#endif
  shell->commands = std::make_unique<ShellCommands>(shell->ctx, shell.get(), places, exe_dir);
  // Every module runs only a j8 whose digest the shell checked.
  set_j8_locator([cli = CliPlaces{exe_dir, places.home, places.expected_digest}]() -> std::optional<stdfs::path> {
    if (auto found = locate_cli(cli)) return found->path;
    return std::nullopt;
  });
  add_framework_functions(*shell);
  shell->modules = register_modules(shell->table, shell->ctx, *shell->commands);
#ifdef J8_REMOTE_TEST_BUILD
  if (!o.scripted.empty()) script_commands(*shell, o.scripted);
#endif

  // The application id makes the instance single: a second process passes its command line to the
  // first and ends with the status it gets back. All the setup above has run in that second
  // process too, but on_startup does not.
  shell->app = gtk_application_new("ded.i8.stream", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) { save_window_state(); }), nullptr);
  int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  // The modules stop before the runtime they were given. g_shell stays set until the end, because
  // callbacks still running meanwhile reach the Shell through it.
  shell->modules->shutdown();
  shell->runtime.shutdown();
  g_object_unref(shell->app);
  // Null in a process that never ran on_startup, and when no indicator could be made.
  if (shell->indicator) g_object_unref(shell->indicator);
  if (notify_is_initted()) notify_uninit();
  g_shell = nullptr;
  return status;
}
