// The floor of j8_remote's start: a bare GTK window with a WebKit view that
// serves the same compiled-in page through a scheme of its own, without the
// app's bridge, policy, tray or single instance. Prints the milliseconds
// from the start of main to the page's first frame, then ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/shell/assets.hpp"

namespace {

// Taken during static initialization, before main runs, so gtk_init and all the window and context
// set-up count towards the time.
const auto kStarted = std::chrono::steady_clock::now();

// WebKit calls this for each j8bare request; the URI's path alone picks the asset.
void serve(WebKitURISchemeRequest* request, gpointer) {
  auto served = j8::app::shell::serve_asset(j8::app::shell::embedded_assets(),
                                            webkit_uri_scheme_request_get_path(request));
  // The body moves to the heap because GBytes points into it without copying, and WebKit may still
  // read the stream after this function has returned. The free function deletes the string when
  // the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // The response takes ownership of the headers here, so they are not released below, unlike the
  // three objects this function still holds a reference to.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 800);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "j8bare", serve, nullptr, nullptr);
  // Lets requests made under CORS rules, such as module scripts, reach the custom scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "j8bare");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // The signal fires at several stages of a load, and only the last one counts. The unary plus
  // turns the lambda into the plain function pointer that G_CALLBACK casts.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_evaluate_javascript(
                         v, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))", -1, nullptr,
                         nullptr, nullptr,
                         [](GObject*, GAsyncResult*, gpointer) {
                           // The script's result is never fetched; only the arrival of this
                           // callback matters. Quitting the loop lets gtk_main return and the
                           // process end.
                           auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStarted);
                           std::fprintf(stderr, "first paint %.1f ms\n", ms.count());
                           gtk_main_quit();
                         },
                         nullptr);
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Loading comes last, once the scheme is registered and the signal connected, so that the
  // handler sees the whole load.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "j8bare://localhost/");
  gtk_main();
  return 0;
}
