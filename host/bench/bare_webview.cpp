// The comparison for the benchmark: a plain WebKitGTK window of the same size that loads the same
// page tree from disk and is shown at its first completed load.
#include <webkit2/webkit2.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;  // FOLDER-WITH-INDEX PROFILE
    gtk_init(nullptr, nullptr);
    std::string profile = argv[2];
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (profile + "/data").c_str(), "base-cache-directory", (profile + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 868);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                         if (e == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(w));
                     }),
                     window);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return TRUE;
                     }),
                     nullptr);
    gchar* uri = g_filename_to_uri((std::string(argv[1]) + "/index.html").c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_main();
    return 0;
}
