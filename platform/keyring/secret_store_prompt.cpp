// Unlocking through the Secret Service's own prompt, waited for on a private GLib context.
// libsecret's prompt cannot be cut off cleanly (a cancelled prompt never returns), so the
// D-Bus exchange is made here: Unlock, Prompt, then the prompt's Completed signal, a change of
// the service's owner on the bus, or the watchdog's interrupt, whichever comes first.
#include "platform/keyring/secret_store_watchdog.h"

#include <atomic>
#include <string>

namespace platform::secret_prompt {
namespace {

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

struct Wait {
    GMainContext* context = g_main_context_new();
    std::optional<int32_t> status;
    // Set from the thread that cut the wait off.
    std::atomic<bool> cut{false};

    ~Wait() { g_main_context_unref(context); }
    void end(int32_t result) {
        if (!status) status = result;
    }
};

void completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (result) g_variant_unref(result);
    static_cast<Wait*>(data)->end(dismissed ? kSecretCollectionLocked : 0);
}

void ownerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, gpointer data) {
    static_cast<Wait*>(data)->end(kSecretServiceNoAnswer);
}

// Runs on the thread that cancels. The wait is told through a flag and a wake-up rather than a
// cancellable source: such a source whose last reference goes while another thread is still
// cancelling is never freed.
void interrupted(GCancellable*, gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    wait->cut = true;
    g_main_context_wakeup(wait->context);
}

// The prompt's path, "" when nothing needs one (already unlocked), or the failure.
int32_t askUnlock(LibsecretStore::Watchdog& watchdog, GDBusProxy* service, const char* objectPath,
                  std::string& prompt) {
    const gchar* paths[] = {objectPath, nullptr};
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_proxy_call_sync(service, "Unlock", g_variant_new("(^ao)", paths),
                               G_DBUS_CALL_FLAGS_NONE, -1, watchdog.arm(false), &error);
    const bool cut = watchdog.disarm();
    if (!reply) {
        g_error_free(error);
        return cut ? kSecretServiceNoAnswer : kSecretServiceFailure;
    }
    GVariant* unlocked = nullptr;
    const gchar* promptPath = nullptr;
    g_variant_get(reply, "(@ao&o)", &unlocked, &promptPath);
    const bool done = g_variant_n_children(unlocked) > 0;
    prompt = done || std::string(promptPath) == "/" ? "" : promptPath;
    g_variant_unref(unlocked);
    g_variant_unref(reply);
    if (done) return 0;
    return prompt.empty() ? kSecretCollectionLocked : 0;
}

// Calls a method of the prompt, bounded; false when it failed.
bool callPrompt(LibsecretStore::Watchdog& watchdog, GDBusConnection* bus, const char* owner,
                const std::string& prompt, const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner, prompt.c_str(), kPromptInterface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, watchdog.arm(false), &error);
    (void)watchdog.disarm();
    if (error) g_error_free(error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

}  // namespace

int32_t unlock(LibsecretStore::Watchdog& watchdog, GDBusProxy* service, const char* objectPath) {
    std::string prompt;
    if (int32_t status = askUnlock(watchdog, service, objectPath, prompt); status != 0)
        return status;
    if (prompt.empty()) return 0;
    GDBusConnection* bus = g_dbus_proxy_get_connection(service);
    gchar* owner = g_dbus_proxy_get_name_owner(service);
    if (!owner) return kSecretServiceNoAnswer;

    Wait wait;
    g_main_context_push_thread_default(wait.context);
    // Subscribed before the prompt starts, so its answer waits in the context for the wait below.
    guint done = g_dbus_connection_signal_subscribe(
        bus, owner, kPromptInterface, "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &completed, &wait, nullptr);
    guint gone = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", g_dbus_proxy_get_name(service), G_DBUS_SIGNAL_FLAGS_NONE,
        &ownerChanged, &wait, nullptr);
    if (!callPrompt(watchdog, bus, owner, prompt, "Prompt", g_variant_new("(s)", ""))) {
        wait.end(kSecretServiceNoAnswer);
    } else {
        GCancellable* cancellable = watchdog.arm(true);
        // Called at once when already cancelled; a wake-up before the first iteration is kept.
        gulong handler =
            g_cancellable_connect(cancellable, G_CALLBACK(&interrupted), &wait, nullptr);
        while (!wait.status && !wait.cut) g_main_context_iteration(wait.context, TRUE);
        // Waits for a handler still running on the cancelling thread, so `wait` outlives it.
        g_cancellable_disconnect(cancellable, handler);
        wait.end(kSecretServiceNoAnswer);
        (void)watchdog.disarm();
    }
    g_dbus_connection_signal_unsubscribe(bus, done);
    g_dbus_connection_signal_unsubscribe(bus, gone);
    g_main_context_pop_thread_default(wait.context);
    // Nothing is dismissed when the wait is cut off: the keyring that showed the prompt is gone,
    // or this process is, and with it the prompt's caller.
    g_free(owner);
    return *wait.status;
}

}  // namespace platform::secret_prompt
