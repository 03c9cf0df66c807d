#include "shell/webkit_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "shell/page_files.h"

namespace korvel::shell {
namespace {

constexpr char kScheme[] = "korvel";
constexpr char kPageURI[] = "korvel://app/";

// The same limits as the loopback shell's, for the window's own scheme.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'";

struct WindowState {
  const WindowSettings& settings;
  WaitGroup calls;  // page calls still running on their tasks
};

// One registered operation; lives as long as the run.
struct BoundOperation {
  WindowState* window;
  std::string name;
};

// An operation's outcome on its way back to the main thread, where the only
// WebKit calls may be made.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<Json> result;
};

void servePageFile(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = FindPageFile(path != nullptr ? path : "/");
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream borrows them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data.data(), file->data.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  std::string mime_type(file->mime_type.substr(0, file->mime_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  // With headers of its own the response takes its type from them, not from
  // the content type above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(file->mime_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean sendReply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (pending->result.ok()) {
    std::string text = JsonMarshal(*pending->result);
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply,
                                                     pending->result.error().Message().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

gboolean onPageCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* operation = static_cast<BoundOperation*>(data);
  char* json = jsc_value_to_json(message, 0);
  std::string args = json != nullptr ? json : "null";
  g_free(json);

  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                   Error::New("not run")};
  WindowState* window = operation->window;
  window->calls.Add();
  Go([operation, window, pending, args = std::move(args)] {
    auto parsed = JsonParse(args);
    pending->result = parsed.ok() ? window->settings.bound->Call(operation->name, *parsed)
                                  : Result<Json>(Wrapf(parsed.error(), "{}", operation->name));
    // Queued, never run here: g_main_context_invoke would run it on this task
    // whenever the main loop happens to be idle.
    g_idle_add(sendReply, pending);
    window->calls.Done();
  });
  return TRUE;
}

// SIGINT and SIGTERM close the window as its close button does, so that shutdown
// runs before the process ends. `data` points to the window, or to null once it
// is gone.
gboolean closeOnSignal(gpointer data) {
  GtkWidget* window = *static_cast<GtkWidget**>(data);
  if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_CONTINUE;
}

GtkWidget* newWebView(WindowState& window, std::vector<std::unique_ptr<BoundOperation>>& bound) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, servePageFile, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& name : window.settings.bound->Names()) {
    bound.push_back(std::make_unique<BoundOperation>(BoundOperation{&window, name}));
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(onPageCall), bound.back().get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                           nullptr);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  // For tests and debugging: the page's console messages on standard output.
  if (std::getenv("KORVEL_WEB_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  }

  const Rgba& bg = window.settings.background;
  GdkRGBA color{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &color);
  return view;
}

}  // namespace

Error RunWebKitWindow(const WindowSettings& settings) {
  if (settings.bound == nullptr) return Error::New("no operations are bound to the page");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Errorf("cannot open display: {}", display != nullptr ? display : "(DISPLAY is not set)");
  }

  WindowState window{settings, {}};
  std::vector<std::unique_ptr<BoundOperation>> bound;

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(top), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), settings.width, settings.height);
  g_signal_connect(top, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* open_window = top;
  g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&open_window));
  guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, &open_window);
  guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, &open_window);

  GtkWidget* view = newWebView(window, bound);
  gtk_container_add(GTK_CONTAINER(top), view);

  if (settings.on_startup) Go(settings.on_startup);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPageURI);
  gtk_widget_show_all(top);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (open_window != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(open_window), reinterpret_cast<gpointer*>(&open_window));
  }

  // Calls still running finish first, so that shutdown sees their outcome; their
  // replies have no page left to go to.
  window.calls.Wait();
  if (settings.on_shutdown) settings.on_shutdown();
  return {};
}

}  // namespace korvel::shell
