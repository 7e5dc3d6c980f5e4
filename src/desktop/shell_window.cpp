/*
 * Runs the desktop process: a GTK window whose web view loads the embedded shell page and sends
 * its command calls to native code. A call goes from the bridge script to on_command() and
 * desktop_invoke_handler(), and its answer returns through run_on_context(), because GTK and
 * WebKit objects belong to the UI thread. Work that may block goes to BackgroundWork. The close
 * button, SIGTERM and SIGINT lead to on_delete(), which stops the backend on a worker before the
 * window and main loop end.
 */
#include "desktop/shell_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/platform/launcher.h"
#include "desktop/backend_start.h"
#include "desktop/desktop_commands.h"
#include "desktop/main_context.h"
#include "desktop/shell_assets.h"

namespace vorpix {
namespace {

constexpr const char* kScheme = "vorpix";
constexpr const char* kShellUrl = "vorpix://app/index.html";
constexpr const char* kScriptWorld = "vorpix-shell";
// The bridge script and the signal detail in run_desktop_app() spell this name out, so all three
// must change together.
constexpr const char* kMessageHandler = "vorpixShell";

// Runs in a script world of its own, in the shell page only: the framed
// culling pages never see the command channel. It carries "vorpix:invoke"
// events of the page to the desktop process and answers each with a
// "vorpix:invoke-result" event of the same id.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const channel = window.webkit.messageHandlers.vorpixShell;
  document.addEventListener("vorpix:invoke", (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    const answer = (reply) => document.dispatchEvent(new CustomEvent("vorpix:invoke-result",
        { detail: JSON.stringify(Object.assign({ id: call.id }, reply)) }));
    channel.postMessage(JSON.stringify({ name: call.name, args: call.args ?? {} })).then(
        (text) => answer(JSON.parse(text)),
        (error) => answer({ ok: false, error: String(error) }));
  });
})();
)JS";

// Threads for commands that may block. The process waits for them before it
// ends, so none outlives the state it works on.
class BackgroundWork {
 public:
  // Counts the job before its thread starts, so a wait_idle() right after run() already sees it.
  // Nothing catches an exception that leaves fn, so it would end the process.
  void run(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the process may end
      std::lock_guard lock(mutex_);
      // Notified under the lock, so wait_idle() cannot return and let idle_ be destroyed during
      // the call.
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Lives on the stack of run_desktop_app(); signal handlers and workers hold plain pointers to it,
// so it must outlast them.
struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<BackendState> state = std::make_shared<BackendState>();
  DesktopShell shell;
  DesktopCommands commands;
  BackgroundWork work;
  bool closing = false;
};

// ---------------------------------------------------------------------------
// Folder dialog (UI thread).

struct OpenDialog {
  GtkWidget* dialog = nullptr;  // cleared when the dialog is destroyed
  FolderDialogDone done;
};

// Shows the dialog without blocking. The signal handler and the returned close function share one
// OpenDialog, so after the user's answer the close function finds both fields empty and does
// nothing.
std::function<void()> show_folder_dialog(GtkWindow* parent, FolderDialogDone done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "选择照片文件夹", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
      "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  auto open = std::make_shared<OpenDialog>();
  open->dialog = dialog;
  open->done = std::move(done);
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&open->dialog));
  // The handler's data is one plain pointer, so it gets a heap copy of the shared_ptr; the destroy
  // function further down deletes it with the handler.
  auto* keep = new std::shared_ptr<OpenDialog>(open);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto& open = *static_cast<std::shared_ptr<OpenDialog>*>(data);
        std::optional<std::filesystem::path> folder;
        // Any other response, such as cancel or closing the dialog, leaves folder empty, and so
        // does an accept without a file name.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
            folder = std::filesystem::path(name);
            g_free(name);
          }
        }
        if (open->done) {
          // Taken out before the call, so a close that happens inside done finds nothing left to
          // answer.
          auto done = std::move(open->done);
          open->done = nullptr;
          done(std::move(folder));
        }
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      keep,
      +[](gpointer data, GClosure*) {
        auto* held = static_cast<std::shared_ptr<OpenDialog>*>(data);
        // If the dialog field is still set, its weak pointer is removed first: deleting held can
        // free the OpenDialog, and GLib would later write null into freed memory.
        if ((*held)->dialog) {
          g_object_remove_weak_pointer(G_OBJECT((*held)->dialog),
                                       reinterpret_cast<gpointer*>(&(*held)->dialog));
          (*held)->dialog = nullptr;
        }
        delete held;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  return [open] {
    open->done = nullptr;  // closed without an answer
    if (open->dialog) gtk_widget_destroy(open->dialog);
  };
}

// ---------------------------------------------------------------------------
// The shell page's files under vorpix://app/.

void serve_shell_asset(WebKitURISchemeRequest* request, gpointer) {
  const auto answer = shell_scheme_response(webkit_uri_scheme_request_get_uri(request));
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const ShellAsset& asset = *answer->asset;
  // The stream reads the embedded bytes in place; without a destroy function it neither copies nor
  // frees them, so they must outlive the request.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset.body.data(), static_cast<gssize>(asset.body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  const std::string type(asset.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  // The response takes ownership of headers, so there is no unref for them below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---------------------------------------------------------------------------
// Command calls from the shell page.

std::string reply_envelope(const CommandResult& result) {
  // The value is pasted in as it is, so a command must return JSON text: 3 gives
  // {"ok":true,"value":3}.
  if (result) return "{\"ok\":true,\"value\":" + *result + "}";
  nlohmann::json error = result.error();
  // Invalid UTF-8 in the error text is replaced; the default handler would throw.
  return "{\"ok\":false,\"error\":" +
         error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// Passes one message of the bridge script to the command handler. The answer may come after this
// returns and from another thread, so the context and reply are referenced until then.
gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  App& app = *static_cast<App*>(data);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Answers on the UI thread, whichever thread the command finished on.
  CommandReply answer = [context, reply](CommandResult result) {
    // Running this drops the references taken above, so answer must be called exactly once per
    // message: twice would release too much, and never would leave the page's promise open.
    run_on_context(nullptr, [context, reply, text = reply_envelope(result)] {
      JSCValue* js = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, js);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };

  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // With exceptions off, bad JSON gives a discarded value, which is not an object; name then
    // stays empty and the handler below is asked for that.
    nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (call.is_object() && call.contains("name") && call["name"].is_string()) {
      name = call["name"].get<std::string>();
      if (call.contains("args")) args = call["args"];
    }
  }
  if (!desktop_invoke_handler(app.commands, name, args, answer)) {
    answer(std::unexpected("command " + name + " not found"));
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Window.

GdkPixbuf* make_window_icon() {
  // The brand mark at 16 x 16: a terracotta disc with a soft white ring.
  constexpr int kSize = 16;
  auto* pixels = static_cast<guchar*>(g_malloc(kSize * kSize * 4));
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distance from the pixel's centre to the icon's centre: the corner pixel gives hypot(-7.5,
      // -7.5), about 10.6, which is beyond the radius of 8 and so transparent.
      double d = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
      guchar* p = pixels + (y * kSize + x) * 4;
      double r = 0xcc, g = 0x78, b = 0x5c;
      // Beyond 4.5, white is mixed in at 82/255, about 0.32: red 204 becomes 204 * 0.68 + 82,
      // stored as 220.
      if (d > kSize / 2.0 - 3.5) {
        const double a = 0x52 / 255.0;
        r = r * (1 - a) + 255 * a;
        g = g * (1 - a) + 255 * a;
        b = b * (1 - a) + 255 * a;
      }
      p[0] = static_cast<guchar>(r);
      p[1] = static_cast<guchar>(g);
      p[2] = static_cast<guchar>(b);
      p[3] = d <= kSize / 2.0 ? 255 : 0;
    }
  }
  return gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4,
      [](guchar* data, gpointer) { g_free(data); }, nullptr);
}

// Returns TRUE so GTK does not destroy the window itself; it goes once the backend has stopped. A
// second close request during that time is swallowed.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.closing) return TRUE;
  app.closing = true;
  // The stop waits for open requests; it runs off the UI thread so folder
  // dialogs and the page stay responsive, and the window closes once it ends.
  app.work.run([&app] {
    stop_backend(app.shell, *app.state, "the window is closing");
    // Ending the loop here does not pull app away from this worker: run_desktop_app() stays in
    // wait_idle() until the worker has counted itself out.
    run_on_context(nullptr, [&app] {
      gtk_widget_destroy(app.window);
      gtk_main_quit();
    });
  });
  return TRUE;
}

// GLib calls this from the main loop, not inside the signal handler, so GTK may be used. The
// source stays installed, so a repeated signal meets the closing flag.
gboolean on_terminate(gpointer data) {
  App& app = *static_cast<App*>(data);
  gtk_window_close(GTK_WINDOW(app.window));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop_app() {
  GError* init_error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &init_error)) {
    std::fprintf(stderr, "failed to run vorpix desktop: %s\n",
                 init_error != nullptr ? init_error->message : "cannot open the display");
    if (init_error != nullptr) g_error_free(init_error);
    return 1;
  }
  g_set_prgname("com.vorpix.desktop");
  g_set_application_name("Vorpix");

  App app;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app.window);
  gtk_window_set_title(window, "Vorpix");
  gtk_window_set_role(window, "main");
  gtk_window_set_default_size(window, 1320, 860);
  GdkGeometry limits{};
  limits.min_width = 1080;
  limits.min_height = 720;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = make_window_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  app.shell.source_root = VORPIX_SOURCE_ROOT;
  app.shell.resource_dir = application_resource_dir();
  app.shell.dialogs = std::make_shared<FolderDialogs>(
      g_main_context_default(),
      [window](FolderDialogDone done) { return show_folder_dialog(window, std::move(done)); });
  app.commands.shell = app.shell;
  app.commands.state = app.state;
  app.commands.run_in_background = [&app](std::function<void()> fn) {
    app.work.run(std::move(fn));
  };
  app.commands.show_folder_dialog = [window](FolderDialogDone done) {
    // The returned close function is dropped here, so suspend() cannot close a dialog opened this
    // way; it reaches only those of pick().
    show_folder_dialog(window, std::move(done));
  };
  app.commands.launch_url = [](const std::string& url) { return open_with_default_app(url); };

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_shell_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A handler is visible only in the world it is registered for, so this must be the bridge
  // script's world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kScriptWorld);
  g_signal_connect(content, "script-message-with-reply-received::vorpixShell",
                   G_CALLBACK(on_command), &app);
  const gchar* shell_pages[] = {"vorpix://app/*", nullptr};
  // Injected at document start, so the listener is in place before the page's own scripts can send
  // a call.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, shell_pages, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete), &app);
  g_unix_signal_add(SIGTERM, on_terminate, &app);
  g_unix_signal_add(SIGINT, on_terminate, &app);

  webkit_web_view_load_uri(app.view, kShellUrl);
  gtk_widget_show_all(app.window);

  // The first start runs beside the UI: the page's first status call waits
  // for it on the state's lock.
  app.work.run([&app] { setup_start_backend(app.shell, *app.state); });

  gtk_main();
  // A first start that is still running when the main loop ends is waited for here too.
  app.work.wait_idle();
  return 0;
}

}  // namespace vorpix
