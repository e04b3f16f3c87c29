/*
 * Finds and starts desktop applications through GIO. Both functions hold one reference to an
 * application object and release it before returning, so whatever they hand back is copied out
 * first.
 */
#include "platform/desktop/url_handlers.h"

#include "platform/system/program_start.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform {

std::optional<std::string> defaultApplicationForScheme(const std::string& scheme) {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return std::nullopt;
    std::optional<std::string> id;
    // The id may be null, and its text belongs to `app`, so it is copied before the unref.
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
    // A zeroed node has no neighbours, so it is a complete one-element list on the stack. It only
    // points at the text of `url`, which outlives the launch call.
    GList uris{};
    uris.data = const_cast<char*>(url.c_str());
    GError* failure = nullptr;
    // Spawned by us, it starts with default signals (program_start.h); one the session bus
    // starts is the bus's child.
    const bool started =
        g_desktop_app_info_get_boolean(app, G_KEY_FILE_DESKTOP_KEY_DBUS_ACTIVATABLE)
            ? g_app_info_launch_uris(G_APP_INFO(app), &uris, nullptr, &failure)
            : g_desktop_app_info_launch_uris_as_manager(
                  app, &uris, nullptr, G_SPAWN_SEARCH_PATH, [](gpointer) { useDefaultSignals(); },
                  nullptr, nullptr, nullptr, &failure);
    if (!started) {
        // Falls back to a text of our own when GIO reports failure without a message.
        error = failure && failure->message ? failure->message : "Could not start " + desktopId;
    }
    if (failure) g_error_free(failure);
    g_object_unref(app);
    return started;
}

}  // namespace platform
