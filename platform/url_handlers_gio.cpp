/*
 * Looks up the desktop id of a scheme's default application through GIO, and starts a given
 * application with one URL.
 */
#include "platform/url_handlers.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform {

std::optional<std::string> defaultApplicationForScheme(const std::string& scheme) {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return std::nullopt;
    std::optional<std::string> id;
    // An application may have no id, which leaves the result empty. The text belongs to app, so it
    // is copied before the unref.
    if (const char* text = g_app_info_get_id(app)) id = text;
    g_object_unref(app);
    return id;
}

bool openUrlWithApplication(const std::string& desktopId, const std::string& url,
                            std::string& error) {
    GDesktopAppInfo* app = g_desktop_app_info_new(desktopId.c_str());
    if (!app) {
        error = "No application " + desktopId;
        return false;
    }
    // A one-element list on the stack: its null links end it, and there is no list to free.
    GList uris{};
    uris.data = const_cast<char*>(url.c_str());
    GError* failure = nullptr;
    const bool started = g_app_info_launch_uris(G_APP_INFO(app), &uris, nullptr, &failure);
    if (!started) {
        error = failure && failure->message ? failure->message : "Could not start " + desktopId;
    }
    if (failure) g_error_free(failure);
    g_object_unref(app);
    return started;
}

}  // namespace platform
