// The page bridge's channel on WebKitGTK. Script messages carry neither a sender frame nor an
// origin, so the channel itself keeps everyone but the private page out: the message handler
// exists only in a script world of the host's own, and the only script in that world is the
// relay, injected into the top frame alone and active there only on the private origin. Frames
// of any origin, and pages the view navigated to, cannot reach that world. The core checks the
// top document's address once more on receipt and before each reply.
#include "linux/gtk_platform.hpp"

#include <memory>

namespace marlin::linux_backend {

namespace {

constexpr const char* kWorld = "marlin-bridge";
constexpr const char* kHandler = "marlinBridge";

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!self->events() || !jsc_value_is_string(value)) return;
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    const char* uri = self->view() ? webkit_web_view_get_uri(self->view()) : nullptr;
    self->events()->onBridgeMessage(uri ? uri : "", text ? std::string(text.get()) : std::string());
}

}  // namespace

platform::Status GtkPlatform::installBridge(std::string_view relayScript) {
    if (!view_) return core::Error{"the page bridge needs the web view"};
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    g_signal_connect(manager, "script-message-received::marlinBridge", G_CALLBACK(onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld))
        return core::Error{"the page bridge's message channel cannot be registered"};
    std::string source(relayScript);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return std::nullopt;
}

void GtkPlatform::deliverBridgeReply(std::string_view reply) {
    if (!view_) return;
    // The reply travels as an argument, never spliced into script text.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    std::string text(reply);
    g_variant_dict_insert(&args, "reply", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "if (typeof marlinBridgeDeliver === 'function') marlinBridgeDeliver(reply);", -1, g_variant_dict_end(&args),
        kWorld, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (v) g_object_unref(v);
            if (error) g_error_free(error);  // the page went away meanwhile; nothing waits for it
        },
        nullptr);
}

std::string GtkPlatform::pageUri() {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

}  // namespace marlin::linux_backend
