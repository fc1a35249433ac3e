// The native folder picker and the default-browser opener.

#include "gui/gui_internal.h"

#include "util/log.h"

namespace quorvik::gui {
namespace {

// Shows GTK's native folder dialog to a coroutine and hands addresses to the desktop's default
// handler. A pick crosses threads twice: the request is posted to the main thread, which builds
// and shows the dialog, and the answer goes from the response signal through a heap-allocated
// state back to the awaiting task's executor. Opening an address is a direct call whose failure
// comes back as an error result.
auto logger() { return get_logger("quorvik_desktop_lib::dialog"); }

using PickHandler = std::function<void(std::optional<std::string>)>;

struct PickState {
  PickHandler done;
  GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the state allocated in pick_folder and frees it on return, so a dialog may answer
  // only once.
  std::unique_ptr<PickState> state(static_cast<PickState*>(data));
  std::optional<std::string> chosen;
  // Any other response, such as Cancel or closing the dialog, leaves `chosen` empty, and the task
  // resumes with nullopt.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  // Drops the creator's reference, so the path has to be read before this.
  g_object_unref(dialog);
  state->done(std::move(chosen));
}

class NativeFolderPicker : public FolderPicker {
 public:
  explicit NativeFolderPicker(GuiApp::Impl& app) : app_(app) {}

  // The dialog lives on the main thread; the awaiting task is resumed on its own
  // executor when the user answers, so no runtime thread waits meanwhile.
  Task<std::optional<std::string>> pick_folder() override {
    auto ex = co_await asio::this_coro::executor;
    GuiApp::Impl* app = &app_;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
        [ex, app](auto handler) {
          // The completion handler is move-only, but std::function needs copyable callables;
          // sharing it lets both lambdas hold it.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          post_to_main([ex, app, shared] {
            auto* state = new PickState;
            state->done = [ex, shared](std::optional<std::string> chosen) {
              asio::post(ex, [shared, chosen = std::move(chosen)]() mutable { (*shared)(std::move(chosen)); });
            };
            GtkWindow* parent = app->window ? app->window->gtk_window() : nullptr;
            state->dialog = gtk_file_chooser_native_new("Select folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                        "_Select", "_Cancel");
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(state->dialog), TRUE);
            g_signal_connect(state->dialog, "response", G_CALLBACK(on_response), state);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->dialog));
          });
        },
        asio::use_awaitable);
  }

 private:
  GuiApp::Impl& app_;
};

class DefaultBrowser : public BrowserOpener {
 public:
  Result<void> open(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // Copied before g_error_free releases the text.
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      logger()->warn("Could not open the default browser");
      return Error("Failed to open the browser", Error(message));
    }
    return ok_result();
  }
};

}  // namespace

std::shared_ptr<FolderPicker> make_folder_picker(GuiApp::Impl& app) { return std::make_shared<NativeFolderPicker>(app); }
std::shared_ptr<BrowserOpener> make_browser_opener() { return std::make_shared<DefaultBrowser>(); }

}  // namespace quorvik::gui
