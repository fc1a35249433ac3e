// The main window: a web view that first shows the embedded start page (served from the
// program's own scheme) and then the workspace, the command bridge between the page and
// the program, and event delivery to the page.

#include "gui/gui_internal.h"
#include "gui/web_process/page_messages.h"

#include "shell/dispatcher.h"
#include "config/permissions.h"
#include "facilities/store.h"
#include "platform/paths.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

namespace quorvik::gui {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::window"); }

constexpr const char* BRIDGE_HANDLER = "quorvikBridge";
// The web view's folders inside the application data folder.
constexpr const char* WEB_DATA_DIR = "web-data";
constexpr const char* WEB_CACHE_DIR = "web-cache";
// The folder the engine loads the page process's extension from. It holds that one file:
// the engine loads every module it finds there, whatever its name, a hidden one too.
constexpr const char* WEB_PROCESS_DIR = "web-process";

// Injected at document start into the top frame only. Only this script knows the token,
// so a frame that posts to the message handler itself cannot pass for the page. The
// token is our own hex text; nothing from outside is ever written into script text.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  var TOKEN = "@TOKEN@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quorvikBridge;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse, P = Promise;
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(name, args) {
    if (typeof name !== "string") return P.reject("command name must be a string");
    var text;
    try { text = stringify(args === undefined ? {} : args); } catch (e) { return P.reject(String(e)); }
    if (text === undefined) text = "null";
    return post({ token: TOKEN, name: name, args: text, origin: location.origin }).then(function (reply) {
      var r = parse(reply);
      if (!r.ok) throw r.error;
      return r.parts ? collect(r.parts) : r.value;
    }, failed);
  }
  function failed(e) { throw (e && e.message) ? e.message : String(e); }
  // A long text comes in parts, each the reply to a request of its own; joined with "+",
  // the parts make one string without copying what came before.
  function collect(parts) {
    var text = "", left = parts.count;
    function next() {
      return post({ token: TOKEN, part: parts.id, origin: location.origin }).then(function (part) {
        text += part;
        return --left > 0 ? next() : text;
      }, failed);
    }
    return next();
  }
  // Events the program asked to be kept until the page listens for them (a sign-in
  // callback that came before the page was ready), a few per name.
  var kept = Object.create(null);
  function call(h, event, value) {
    try { h({ event: event, payload: value }); } catch (e) { setTimeout(function () { throw e; }); }
  }
  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function")
      return P.reject("listen takes an event name and a function");
    var id = nextId++;
    (listeners[event] || (listeners[event] = new Map())).set(id, handler);
    var waiting = kept[event];
    if (waiting) {
      delete kept[event];
      setTimeout(function () { waiting.forEach(function (v) { call(handler, event, v); }); });
    }
    return P.resolve(function unlisten() { var m = listeners[event]; if (m) m.delete(id); });
  }
  function deliver(key, event, payload, origin, keep) {
    if (key !== TOKEN || origin !== location.origin) return;
    var m = listeners[event];
    var value = parse(payload);
    if (!m || m.size === 0) {
      if (keep === 1) {
        var list = kept[event] || (kept[event] = []);
        if (list.length < 8) list.push(value);
      }
      return;
    }
    m.forEach(function (h) { call(h, event, value); });
  }
  Object.defineProperty(window, "__quorvikDeliver", { value: deliver });
  Object.defineProperty(window, "__QUORVIK_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, listen: listen }), enumerable: true });
})();
)JS";

constexpr const char* DELIVER_BODY =
    "if (typeof window.__quorvikDeliver === 'function') window.__quorvikDeliver(key, event, payload, origin, keep);";

std::string reply_error(const std::string& message) { return bridge_reply(Error(message)); }

// A text answer longer than this goes to the page in parts of at most this many bytes,
// each the reply to a request of the page's bridge script, instead of one JSON string in
// one reply: that reply was copied whole several times over on both sides (the envelope,
// the script value of each process, the message between them, the page's parse), while
// parts keep the program to the text and one part, and the page to the text.
constexpr size_t BRIDGE_TEXT_PART_BYTES = size_t{1} << 20;
// An offered text whose next part the page has not asked for in this long, once it has
// asked for the first, is dropped; the texts are looked at this often.
constexpr auto BRIDGE_TEXT_IDLE_LIMIT = std::chrono::seconds(30);
constexpr auto BRIDGE_TEXT_SWEEP = std::chrono::seconds(10);
// When, after the last part of such a text, the page process collects its garbage: a
// second on, when a page that uses the text at once has let it go, and twice more later,
// for a page that held on to it (waiting on a slow reply, or saving it) and for the odd
// collection that still finds the text referenced (one in 48 here, at random).
// Otherwise what the page let go stays until the engine next collects on its own, which
// an idle page may never reach: it kept every export's text.
constexpr std::array<guint, 3> BRIDGE_TEXT_COLLECT_MS = {1'000, 10'000, 30'000};

// The end of the part that starts at `from`: at most BRIDGE_TEXT_PART_BYTES on, never
// inside a character's UTF-8 sequence.
size_t text_part_end(std::string_view text, size_t from) {
  size_t end = std::min(text.size(), from + BRIDGE_TEXT_PART_BYTES);
  while (end < text.size() && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The origin a page's own script sees as location.origin.
std::optional<std::string> script_origin(const std::string& url) {
  if (is_start_page(url)) return std::string(APP_SCHEME) + "://" + std::string(APP_HOST);
  return web_origin(url);
}

// One bridge call waiting for its answer. Created and answered on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // The text is dropped as soon as the page's string holds it, before the web view
  // serializes that string for the page: never more than one copy of ours at a time.
  void answer(std::string envelope) {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    std::string().swap(envelope);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

using CallHandler = std::function<Task<Result<OrderedJson>>(Json args)>;

// Whether an answer goes to the page in parts: a text longer than one part (valid UTF-8,
// as every text the commands answer is; anything else keeps the JSON reply, which
// replaces what is not).
bool goes_in_parts(const Result<OrderedJson>& answer) {
  if (!answer || !answer->is_string()) return false;
  const auto& text = answer->get_ref<const std::string&>();
  return text.size() > BRIDGE_TEXT_PART_BYTES && is_valid_utf8(text);
}

Task<void> run_bridge_call(std::weak_ptr<WebWindow> window, std::shared_ptr<PendingReply> pending,
                           CallHandler handler, Json args, uint64_t document) {
  std::string envelope;
  try {
    auto answer = co_await handler(std::move(args));
    if (goes_in_parts(answer)) {
      post_to_main([window, pending, document, text = std::move(answer->get_ref<std::string&>())]() mutable {
        auto self = window.lock();
        pending->answer(self ? self->offer_text(std::move(text), document) : reply_error("The window is closed"));
      });
      co_return;
    }
    envelope = bridge_reply(std::move(answer));
  } catch (const std::exception& e) {
    envelope = reply_error(std::string("Command failed: ") + e.what());
  }
  post_to_main([pending = std::move(pending), envelope = std::move(envelope)]() mutable {
    pending->answer(std::move(envelope));
    pending.reset();
  });
}

std::string value_text(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Makes `dir` a private folder that holds nothing but `keep` (when that is a file of
// ours): whatever else is there, or stands in the folder's place, is removed.
Result<void> empty_but(const std::filesystem::path& dir, const std::filesystem::path& keep) {
  std::error_code ec;
  auto ours = [](const std::filesystem::path& p, bool folder) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
           (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  };
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec)) && !ours(dir, true)) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return Error(fmt::format("cannot remove {}: {}", dir.string(), ec.message()));
  }
  if (auto made = ensure_private_dir_no_follow(dir); !made) return made;
  std::vector<std::filesystem::path> others;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != keep || !ours(entry.path(), false)) others.push_back(entry.path());
  }
  if (ec) return Error(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  for (const auto& other : others) {
    std::filesystem::remove_all(other, ec);
    if (ec) return Error(fmt::format("cannot remove {}: {}", other.string(), ec.message()));
    logger()->warn("Removed {}, which the page process would have loaded as a module of its own", other.string());
  }
  return {};
}

// Writes the page process's extension into its folder, which it empties of anything else
// first (a module put there would run in every page process, with the page's bridge), and
// has the engine load it into every page process it starts. A folder that cannot be so
// emptied is not used. Without the extension the page works the same; only the long
// texts it let go stay until the engine collects on its own.
void install_web_extension(WebKitWebContext* context, const std::filesystem::path& dir, const EmbeddedAsset& module) {
  if (!module.data) return;
  const auto name = std::filesystem::path(module.path).filename();
  const auto file = dir / name;
  Result<void> installed = empty_but(dir, name);
  if (installed) {
    auto current = read_file_capped(file, module.size);
    if (!current || !*current || **current != module.bytes()) installed = write_file_atomic(file, module.bytes());
  }
  if (!installed) {
    logger()->warn("The page process runs without its extension: {}", installed.error());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

// The web view's own data and cache folders inside the agent's private data folder:
// site storage, caches and cookies are the user's alone, and kept from one run to the
// next (the workspace stays signed in). Without that folder nothing is kept, and the page
// process runs without its extension.
WebKitWebContext* make_web_context(const EmbeddedAsset& web_extension) {
  auto dir = app_data_dir();
  Result<void> made = dir ? create_private_dir(*dir) : Result<void>(dir.error());
  for (const char* sub : {WEB_DATA_DIR, WEB_CACHE_DIR}) {
    if (made) made = ensure_private_dir_no_follow(*dir / sub);
  }
  if (!made) {
    logger()->warn("The web view keeps nothing between runs: its data folder cannot be made: {}", made.error());
    return webkit_web_context_new_ephemeral();
  }
  const auto data = *dir / WEB_DATA_DIR, cache = *dir / WEB_CACHE_DIR;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  install_web_extension(context, *dir / WEB_PROCESS_DIR, web_extension);
  return context;
}

// The program's icon, from the compiled-in image, at the sizes a window list shows.
void set_program_icon(GtkWindow* window, const EmbeddedAsset& image) {
  if (!image.data || image.size == 0) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool loaded = gdk_pixbuf_loader_write(loader, image.data, image.size, nullptr);
  loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
  GdkPixbuf* full = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full) {
    GList* icons = nullptr;
    for (int size : {32, 48, 128}) icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  } else {
    logger()->warn("The window icon could not be read");
  }
  g_object_unref(loader);
}

}  // namespace

WebWindow::WebWindow(GuiApp::Impl& app) : app_(app) {}
WebWindow::~WebWindow() {
  if (text_collect_) g_source_remove(text_collect_);
}

std::string WebWindow::offer_text(std::string text, uint64_t document) {
  // The page that asked has gone (reloaded, say) while the command ran: nobody would
  // ever fetch the text.
  if (document != document_) {
    logger()->debug("A text answer of {} bytes is dropped: the page that asked for it has gone", text.size());
    return reply_error("The page that asked has gone");
  }
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at = text_part_end(text, at)) ++count;
  logger()->debug("Offering a text answer of {} bytes in {} parts", text.size(), count);
  const std::string id = std::to_string(++texts_offered_);
  texts_.insert_or_assign(id, OutgoingText{std::move(text), 0, std::nullopt});
  sweep_texts_later();
  OrderedJson parts = OrderedJson::object();
  parts["id"] = id;
  parts["count"] = count;
  OrderedJson envelope = OrderedJson::object();
  envelope["ok"] = true;
  envelope["parts"] = std::move(parts);
  return json_dump(envelope);
}

void WebWindow::answer_text_part(const std::string& id, WebKitScriptMessageReply* reply, JSCContext* context) {
  auto it = texts_.find(id);
  if (it == texts_.end()) {
    webkit_script_message_reply_return_error_message(reply, "The answer is no longer available");
    return;
  }
  OutgoingText& t = it->second;
  const size_t end = text_part_end(t.text, t.sent);
  // The script value copies the bytes; the text itself is never copied whole.
  GBytes* bytes = g_bytes_new_static(t.text.data() + t.sent, end - t.sent);
  JSCValue* part = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  t.sent = end;
  t.last_request = app_.handle->clock->now();
  if (t.sent == t.text.size()) {
    texts_.erase(it);
    collect_page_garbage_from(0);
  }
  webkit_script_message_reply_return_value(reply, part);
  g_object_unref(part);
}

void WebWindow::collect_page_garbage_from(size_t step) {
  if (text_collect_) g_source_remove(text_collect_);
  text_collect_step_ = step;
  const guint wait = BRIDGE_TEXT_COLLECT_MS[step] - (step > 0 ? BRIDGE_TEXT_COLLECT_MS[step - 1] : 0);
  text_collect_ = g_timeout_add(wait, &WebWindow::on_text_collect, this);
}

gboolean WebWindow::on_text_collect(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->text_collect_ = 0;
  webkit_web_view_send_message_to_page(self->view_, webkit_user_message_new(COLLECT_GARBAGE_MESSAGE, nullptr),
                                       nullptr, nullptr, nullptr);
  if (const size_t next = self->text_collect_step_ + 1; next < BRIDGE_TEXT_COLLECT_MS.size()) {
    self->collect_page_garbage_from(next);
  }
  return G_SOURCE_REMOVE;
}

void WebWindow::sweep_texts_later() {
  if (text_sweep_due_) return;
  text_sweep_due_ = true;
  app_.runtime->spawn(sweep_texts_after(weak_from_this(), app_.handle->clock));
}

Task<void> WebWindow::sweep_texts_after(std::weak_ptr<WebWindow> window, std::shared_ptr<Clock> clock) {
  co_await clock->sleep(BRIDGE_TEXT_SWEEP);
  post_to_main([window] {
    if (auto self = window.lock()) self->sweep_texts();
  });
}

void WebWindow::sweep_texts() {
  text_sweep_due_ = false;
  const auto now = app_.handle->clock->now();
  std::erase_if(texts_, [&](const auto& entry) {
    return entry.second.last_request && now - *entry.second.last_request >= BRIDGE_TEXT_IDLE_LIMIT;
  });
  if (!texts_.empty()) sweep_texts_later();
}

void WebWindow::create(GtkApplication* application) {
  auto& cfg = app_.context.window;
  WebKitWebContext* web_context = make_web_context(app_.context.web_extension);
  webkit_web_context_register_uri_scheme(web_context, std::string(APP_SCHEME).c_str(), &WebWindow::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  // Local: pages from the network can neither load nor link to the start page.
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(APP_SCHEME).c_str());

  content_ = webkit_user_content_manager_new();
  std::string script(BRIDGE_SCRIPT);
  script.replace(script.find("@TOKEN@"), 7, app_.bridge_token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, BRIDGE_HANDLER, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quorvikBridge", G_CALLBACK(&WebWindow::on_message),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebWindow::on_create), this);

  window_ = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
  set_program_icon(GTK_WINDOW(window_), app_.context.tray_image);
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  if (cfg.visible) gtk_widget_show(window_);

  std::string start = std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + "/" + cfg.url;
  webkit_web_view_load_uri(view_, start.c_str());
}

void WebWindow::show_and_focus() {
  auto self = shared_from_this();
  post_to_main([self] {
    if (!self->window_) return;
    gtk_widget_show(self->window_);
    gtk_window_present(GTK_WINDOW(self->window_));
  });
}

void WebWindow::hide() {
  auto self = shared_from_this();
  post_to_main([self] {
    if (self->window_) gtk_widget_hide(self->window_);
  });
}

std::string WebWindow::page_url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

gboolean WebWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the agent keeps running in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

void WebWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = is_start_page(uri ? uri : "") ? self->app_.context.assets.find(path) : nullptr;

  GInputStream* stream;
  gint64 size;
  int status = 200;
  std::string type;
  static const char NOT_FOUND[] = "Not found";
  if (asset) {
    stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    size = static_cast<gint64>(asset->size);
    type = std::string(mime_type_for(path));
  } else {
    stream = g_memory_input_stream_new_from_data(NOT_FOUND, sizeof(NOT_FOUND) - 1, nullptr);
    size = sizeof(NOT_FOUND) - 1;
    status = 404;
    type = "text/plain";
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->app_.context.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The page's module script and stylesheet are fetched in CORS mode, from their own origin.
  static const std::string own_origin = std::string(APP_SCHEME) + "://" + std::string(APP_HOST);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  logger()->info("Refused a popup window");
  return nullptr;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_url_ = uri ? uri : "";
    self->workspace_loaded_ = false;
    // The texts offered to the document that went are nobody's now, and so are the
    // answers still to come for it.
    ++self->document_;
    self->texts_.clear();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || !is_workspace_page(self->committed_url_, self->app_.workspace())) return;
  self->workspace_loaded_ = true;
  auto held = std::move(self->held_for_workspace_);
  self->held_for_workspace_.clear();
  for (auto& [name, payload] : held) self->deliver_event(name, payload, true);
}

void WebWindow::hand_to_workspace(const std::string& event, const std::string& payload_json) {
  if (workspace_loaded_ && is_workspace_page(page_url(), app_.workspace())) {
    deliver_event(event, payload_json, true);
    return;
  }
  // Bounded per event, as the page's bridge keeps them: a burst of links before the
  // workspace loads keeps only its latest events, and crowds out no archive's note.
  auto same = [&event](const auto& held) { return held.first == event; };
  if (std::count_if(held_for_workspace_.begin(), held_for_workspace_.end(), same) >= 8)
    held_for_workspace_.erase(std::find_if(held_for_workspace_.begin(), held_for_workspace_.end(), same));
  held_for_workspace_.emplace_back(event, payload_json);
}

bool WebWindow::is_top_level_navigation() const {
  // WebKit does not say whether a navigation is the window's or a frame's. While the
  // start page is shown (it allows no frames, and a redirect of the workspace address
  // arrives while it still is) every navigation is the window's; later ones are decided
  // on their response, which tells.
  return committed_url_.empty() || is_start_page(committed_url_);
}

void WebWindow::send_to_browser(WebKitPolicyDecision* decision, const std::string& target) {
  webkit_policy_decision_ignore(decision);
  const std::string origin = web_origin(target).value_or("");
  logger()->info("Opening {} in the default browser", origin);
  if (auto r = app_.handle->browser->open(target); !r) logger()->warn("Could not open the default browser: {}", r.error());
  if (!is_start_page(committed_url_)) return;
  // The start page is still shown (its navigation did not happen): it leaves its
  // "launching" screen. The origin travels as an argument, never as script text.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "target", g_variant_new_string(origin.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, "window.dispatchEvent(new CustomEvent('quorvik-navigation-refused', { detail: target }));", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    logger()->info("Refused a popup window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    std::string scheme = target.substr(0, target.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Documents come only from the web, our own scheme, or the browser's inner schemes.
    if (scheme != "http" && scheme != "https" && scheme != APP_SCHEME && scheme != "about" && scheme != "data" &&
        scheme != "blob") {
      logger()->info("Refused a navigation to a {} address", scheme);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A top-level page outside the workspace is decided here, before the window sends
    // any request for it (a redirect included), so it is fetched only by the browser.
    if (web_origin(target) && self->is_top_level_navigation() && !is_workspace_page(target, self->app_.workspace())) {
      self->send_to_browser(decision, target);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    std::string target = uri ? uri : "";
    if (!web_origin(target)) return FALSE;  // our own scheme and the inner ones
    if (is_workspace_page(target, self->app_.workspace())) return FALSE;
    // What the navigation could not tell apart from a frame's load is refused here.
    self->send_to_browser(decision, target);
    return TRUE;
  }
  return FALSE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  static_cast<WebWindow*>(data)->handle_call(value, reply);
  return TRUE;
}

void WebWindow::handle_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_object(value)) {
    pending->answer(reply_error("Bridge call refused"));
    return;
  }
  std::string token = value_text(value, "token");
  std::string name = value_text(value, "name");
  std::string args_text = value_text(value, "args");
  std::string claimed_origin = value_text(value, "origin");

  PageContext page{std::string(MAIN_WINDOW_LABEL), page_url()};
  // The token proves the call came from our script in the top frame; the origin that
  // script saw must be the one of the document the view shows now.
  auto shown = script_origin(page.url);
  if (token != app_.bridge_token || !shown || *shown != claimed_origin) {
    logger()->warn("Refused a bridge call that did not come from the page's own bridge");
    pending->answer(reply_error("Bridge call refused"));
    return;
  }

  // The next part of a long answer to a call this document made.
  if (std::string part = value_text(value, "part"); !part.empty()) {
    answer_text_part(part, pending->reply, pending->context);
    return;
  }

  auto route = authorize_bridge_call(app_.context.permissions, name, page, app_.workspace());
  if (!route) {
    logger()->debug("Refused command {} from {}", name, shown.value_or(""));
    pending->answer(reply_error(route.error().message));
    return;
  }

  auto parsed = read_bridge_args(name, args_text);
  if (!parsed) {
    pending->answer(reply_error(parsed.error().message));
    return;
  }
  Json args = std::move(*parsed);

  CallHandler handler;
  if (*route == CallRoute::Facility) {
    if (const FacilityHandler* f = app_.facilities.find(name)) {
      handler = *f;
    } else {
      pending->answer(reply_error(fmt::format("Command {} not available in this program", name)));
      return;
    }
  } else if (app_.hooks.dispatch) {
    handler = [dispatch = app_.hooks.dispatch, name](Json a) { return dispatch(name, std::move(a)); };
  } else {
    pending->answer(reply_error(fmt::format("Command {} not found", name)));
    return;
  }
  app_.runtime->spawn(
      run_bridge_call(weak_from_this(), std::move(pending), std::move(handler), std::move(args), document_));
}

void WebWindow::deliver_event(const std::string& event, const std::string& payload_json, bool keep) {
  if (!view_) return;
  std::string url = page_url();
  if (!is_workspace_page(url, app_.workspace())) {
    logger()->debug("Event {} not delivered: the page is not the workspace", event);
    return;
  }
  auto origin = web_origin(url).value_or("");
  // The values travel as arguments of the function, never as script text.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "key", g_variant_new_string(app_.bridge_token.c_str()));
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  g_variant_builder_add(&b, "{sv}", "origin", g_variant_new_string(origin.c_str()));
  // A number: the web view hands no booleans to a function.
  g_variant_builder_add(&b, "{sv}", "keep", g_variant_new_int32(keep ? 1 : 0));
  webkit_web_view_call_async_javascript_function(view_, DELIVER_BODY, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace quorvik::gui
