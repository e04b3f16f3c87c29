/*
 * Runs a private GLib main loop on its own thread, where GDBus delivers the Secret Service's
 * name-owner changes and item signals. The constructor stores the callbacks and then starts the
 * thread; run() subscribes and loops; the destructor quits the loop and joins. A mutex guards what
 * the last look saw and the flag waitUntilWatching() waits for.
 */
#include "platform/keyring/secret_service_watch.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// A GLib main loop of the watch's own, so the callbacks need no loop of the application's.
struct SecretServiceWatch::Loop {
    std::function<void(bool)> changed;
    std::function<void()> itemChanged;
    GMainContext* context = g_main_context_new();
    GMainLoop* mainLoop = g_main_loop_new(context, FALSE);
    std::mutex mutex;
    std::condition_variable looked;
    bool watching = false;
    std::optional<bool> present;  // what the last look saw
    std::thread thread;

    ~Loop() {
        g_main_loop_unref(mainLoop);
        g_main_context_unref(context);
    }

    // The first look only fills `present`; later ones report when the value differs. Looks of
    // true, true, false report once, with false.
    void seen(bool now) {
        bool report = false;
        {
            std::lock_guard lock(mutex);
            report = present.has_value() && *present != now;
            present = now;
            watching = true;
            looked.notify_all();
        }
        // Called with the mutex released, so a callback that takes it again through
        // waitUntilWatching() does not deadlock.
        if (report) changed(now);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Loop*>(self)->seen(true);
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<Loop*>(self)->seen(false);
    }
    static void itemSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, gpointer self) {
        auto* loop = static_cast<Loop*>(self);
        if (loop->itemChanged) loop->itemChanged();
    }

    void run() {
        // GDBus delivers callbacks to the context that is the thread's default when subscribing;
        // without this they would go to one this loop never runs.
        g_main_context_push_thread_default(context);
        // Subscribed before the name is looked at, so that once the first look is done (the
        // bus handles one connection's messages in order) no change of an item goes unreported.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        guint subscriptions[3] = {};
        const char* const signals[3] = {"ItemDeleted", "ItemChanged", "ItemCreated"};
        // With no bus the ids stay 0, and the name watch below still calls vanished(), so
        // waitUntilWatching() returns.
        if (bus)
            for (int i = 0; i < 3; ++i)
                subscriptions[i] = g_dbus_connection_signal_subscribe(
                    bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Collection", signals[i],
                    nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Loop::itemSignal, this, nullptr);
        guint id = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets",
                                    G_BUS_NAME_WATCHER_FLAGS_NONE, &Loop::appeared, &Loop::vanished,
                                    this, nullptr);
        g_main_loop_run(mainLoop);
        g_bus_unwatch_name(id);
        for (guint subscription : subscriptions)
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus) g_object_unref(bus);
        // Lets the unwatch's own clean-up run before the context goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

SecretServiceWatch::SecretServiceWatch(std::function<void(bool present)> changed,
                                       std::function<void()> itemChanged)
    : loop_(std::make_unique<Loop>()) {
    loop_->changed = std::move(changed);
    loop_->itemChanged = std::move(itemChanged);
    Loop* loop = loop_.get();
    // Started last, as the thread reads the callbacks without a lock.
    loop_->thread = std::thread([loop] { loop->run(); });
}

SecretServiceWatch::~SecretServiceWatch() {
    // Queued on the loop's context because a direct quit arriving before g_main_loop_run() would
    // be lost, and the join would hang.
    g_main_context_invoke(
        loop_->context,
        [](gpointer mainLoop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(mainLoop));
            return G_SOURCE_REMOVE;
        },
        loop_->mainLoop);
    // The thread uses the Loop until it ends, so it is joined before `loop_` frees it. A callback
    // must not destroy the watch: the thread would join itself.
    loop_->thread.join();
}

void SecretServiceWatch::waitUntilWatching() {
    std::unique_lock lock(loop_->mutex);
    loop_->looked.wait(lock, [this] { return loop_->watching; });
}

}  // namespace platform
