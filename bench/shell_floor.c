/* The floor of the tray application's start: a bare GTK window holding a WebKit view that
 * loads one small page from a custom scheme, the least any desktop window with an embedded
 * page does. Shown at the same size and titled "Shell Floor". With --timer the page runs a
 * 1 s timer that does nothing: the floor of a page that polls once a second. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<!doctype html><html><head><title>floor</title></head><body><div id=app></div></body></html>";
static const char kTimerPage[] =
    "<!doctype html><html><head><title>floor</title></head><body><div id=app></div>"
    "<script>setInterval(() => {}, 1000);</script></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const char* page = data != NULL ? kTimerPage : kPage;
    gsize size = data != NULL ? sizeof kTimerPage - 1 : sizeof kPage - 1;
    GInputStream* stream = g_memory_input_stream_new_from_data(page, size, NULL);
    webkit_uri_scheme_request_finish(request, stream, size, "text/html");
    g_object_unref(stream);
}

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 101;
    gboolean timer = argc > 1 && g_strcmp0(argv[1], "--timer") == 0;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "floor", serve, timer ? (gpointer)kTimerPage : NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Shell Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 660);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://main/");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
