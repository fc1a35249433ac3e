#pragma once
// Shared between the files of the GTK layer only.

#include "gui/gui_app.h"
#include "platform/clock.h"
#include "platform/fd.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvik::gui {

// Runs `fn` on the GTK main thread after everything posted before it, from any thread.
void post_to_main(std::function<void()> fn);

class WebWindow;
class TrayIcon;

// The main window with its web view, the scheme that serves the start page and the
// command bridge with event delivery.
class WebWindow : public MainWindow, public std::enable_shared_from_this<WebWindow> {
 public:
  explicit WebWindow(GuiApp::Impl& app);
  ~WebWindow() override;

  // Main thread, once, at start-up: creates the hidden window and loads the start page.
  void create(GtkApplication* application);

  void show_and_focus() override;
  void hide() override;

  // Main thread: hands an event to the page when it is of the workspace origin; with
  // `keep`, the page holds it until it listens for it.
  void deliver_event(const std::string& event, const std::string& payload_json, bool keep = false);
  // Main thread: an event the workspace must not miss, kept until the workspace page has
  // loaded (and then until it listens), delivered now when it has.
  void hand_to_workspace(const std::string& event, const std::string& payload_json);

  // Main thread: the address of the top-level document ("" before the first load).
  std::string page_url() const;
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

  // Main thread: keeps a long text answer for the page and gives the answer that tells
  // the page's bridge script to fetch it in parts; when `document` (the document that
  // asked, see document_) is no longer the one shown, nothing is kept and the answer is
  // an error.
  std::string offer_text(std::string text, uint64_t document);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);

  // A long text answer, handed to the page one part per request of its bridge script
  // (see BRIDGE_TEXT_PART_BYTES), and dropped once its last part is out, when the page
  // shows another document, or when the page, having begun to fetch it, asked for no part
  // for a while. Until its first request the page may be busy for as long as it likes.
  struct OutgoingText {
    std::string text;
    size_t sent = 0;  // bytes handed over so far
    std::optional<Clock::Monotonic> last_request;  // none before the first
  };
  // Main thread: answers the page's request for the next part of an offered text.
  void answer_text_part(const std::string& id, WebKitScriptMessageReply* reply, JSCContext* context);
  // Main thread: drops the texts whose page stopped asking for them, BRIDGE_TEXT_SWEEP
  // after it is called (by the application's clock) and again after that while texts are
  // kept.
  void sweep_texts_later();
  static Task<void> sweep_texts_after(std::weak_ptr<WebWindow> window, std::shared_ptr<Clock> clock);
  void sweep_texts();
  // Main thread: has the page process collect its garbage at BRIDGE_TEXT_COLLECT_MS[step]
  // after the last part of a long text and at each time after it, in place of any such
  // collections still due.
  void collect_page_garbage_from(size_t step);
  static gboolean on_text_collect(gpointer self);
  // Refuses a top-level page outside the workspace: it opens in the default browser,
  // and a start page that was opening the workspace shows its error screen.
  void send_to_browser(WebKitPolicyDecision* decision, const std::string& target);
  // Whether a navigation is known to be the window's own, not a frame's inside the page.
  bool is_top_level_navigation() const;

  GuiApp::Impl& app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string committed_url_;  // the document shown now ("" before the first)
  bool workspace_loaded_ = false;  // the document shown now is the workspace, fully loaded
  std::vector<std::pair<std::string, std::string>> held_for_workspace_;
  // Counts the documents the view has shown: a call's answer belongs to the one that
  // made it.
  uint64_t document_ = 0;
  std::unordered_map<std::string, OutgoingText> texts_;  // by id, all the shown document's
  uint64_t texts_offered_ = 0;
  bool text_sweep_due_ = false;  // a sweep of forgotten texts is due
  guint text_collect_ = 0;  // the timer of the page process's next collection, while one is due
  size_t text_collect_step_ = 0;  // which of BRIDGE_TEXT_COLLECT_MS that timer is
};

// The tray icon "main" with its menu.
class TrayIcon : public Tray {
 public:
  explicit TrayIcon(GuiApp::Impl& app) : app_(app) {}
  // Main thread, once, at start-up.
  Result<void> create(GtkApplication* application);
  void set_tooltip(const std::string& text) override;
  // Main thread: whether a StatusNotifier host shows tray icons in this session (the
  // watcher has an owner and a host registered with it).
  bool host_present() const;

 private:
  GuiApp::Impl& app_;
  AppIndicator* indicator_ = nullptr;
};

std::shared_ptr<FolderPicker> make_folder_picker(GuiApp::Impl& app);
std::shared_ptr<BrowserOpener> make_browser_opener();

}  // namespace quorvik::gui

namespace quorvik {

struct GuiApp::Impl {
  // First, so it is destroyed last: the hooks, the facilities and the handle hold the
  // agent, whose watchers, channel and tasks post to the runtime until they are gone.
  std::unique_ptr<Runtime> runtime;
  AppContext context;
  GuiHooks hooks;
  FacilityRegistry facilities;
  AppHandlePtr handle = std::make_shared<AppHandle>();
  std::shared_ptr<gui::WebWindow> window;
  std::shared_ptr<gui::TrayIcon> tray;

  GtkApplication* application = nullptr;
  std::string bridge_token;  // random per process; only the top frame's bridge knows it

  // Deep links that arrived before the set-up finished, in order.
  bool setup_done = false;
  std::vector<std::string> pending_deep_links;
  std::vector<DeepLinkListener> deep_link_listeners;

  std::unique_ptr<Fd> data_lock;  // held for the life of the process

  // The dialog of a failed start while it is open (main thread).
  GtkDialog* start_failure_dialog = nullptr;

  std::atomic<bool> quitting{false};
  std::atomic<int> exit_code{0};

  // The runtime's threads end before anything they could reach is destroyed.
  ~Impl() {
    if (runtime) runtime->stop();
  }

  std::optional<std::string> workspace() const;
  void deliver_deep_links(std::vector<std::string> urls);  // main thread
  void quit(int code);                                      // any thread
  void finish_quit();                                       // main thread
  void on_tray_item(const std::string& id);                 // main thread
};

}  // namespace quorvik
