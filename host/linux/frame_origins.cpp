/*
 * Connects the view's content manager to a script message handler that lives only in the frame
 * guard's own world, and injects the guard script into every frame at document start. Each string
 * message then goes to the stored report callback. watch takes a reference on the manager and
 * keeps the signal id, and the destructor disconnects the signal and drops that reference, so the
 * callback cannot fire after the object is gone.
 */
#include "linux/frame_origins.hpp"

#include <string>
#include <utility>

#include "frame_guard_script.hpp"

namespace marlin::linux_backend {

namespace {
constexpr const char* kHandler = "marlinFrameGuard";
}

FrameOrigins::~FrameOrigins() {
    if (!manager_) return;
    if (handler_) g_signal_handler_disconnect(manager_, handler_);
    g_object_unref(manager_);
}

bool FrameOrigins::watch(WebKitWebView* view, Report report) {
    report_ = std::move(report);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    if (!manager) return false;
    manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
    // The signal is connected before the handler is registered. It stays connected if registration
    // fails, and the destructor still disconnects it because manager_ and handler_ are already set
    // by then.
    handler_ = g_signal_connect(manager_, (std::string("script-message-received::") + kHandler).c_str(),
                                G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
                                    JSCValue* value = webkit_javascript_result_get_js_value(result);
                                    if (!value || !jsc_value_is_string(value)) return;
                                    char* text = jsc_value_to_string(value);
                                    auto* self = static_cast<FrameOrigins*>(d);
                                    // A failed conversion is reported as an empty string. The text
                                    // is freed as soon as the callback returns, so report_ must
                                    // copy anything it keeps from the view.
                                    if (self->report_) self->report_(text ? text : "");
                                    g_free(text);
                                }),
                                this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(manager_, kHandler, kFrameGuardWorld))
        return false;
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kFrameGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameGuardWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
    return true;
}

}  // namespace marlin::linux_backend
