// The program's extension of the web engine's page process. The window writes it into a
// folder of its own and has the engine load it into every page process it starts.
//
// It does one thing: when the window says that the page has had a long text answer
// (a CSV export of a million rows is well over 100 MB), it runs a full garbage collection
// there and then. The engine collects when the page allocates, and an idle page kept each
// export's text for as long as it stayed idle: three exports in a row left three copies.

#include "gui/web_process/page_messages.h"

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>

namespace {

using Collect = void (*)(JSContextRef);

// The engine's public call only brings its next scheduled collection forward, and an idle
// page never reaches that one either. The engine also exports a synchronous full
// collection, declared only among its private headers, so it is looked up by name: an
// engine without it still gets the public call.
Collect full_collection() {
  static const Collect collect = [] {
    void* found = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging");
    return found ? reinterpret_cast<Collect>(found) : &JSGarbageCollect;
  }();
  return collect;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), quorvik::gui::COLLECT_GARBAGE_MESSAGE) != 0) return FALSE;
  // The page's script context has no other form that the collection takes.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) full_collection()(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
