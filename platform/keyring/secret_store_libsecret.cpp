#include "platform/keyring/secret_store.h"

#include "platform/keyring/secret_store_watchdog.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace platform {
namespace {

// Items carry the attributes "service" and "account", so `secret-tool lookup service S account A`
// finds them; the schema name is not matched, so items made by other tools count as well.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = {"com.morvane.brindlecast.vezare.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

HashPtr attributesFor(const std::string& service, const std::string& account) {
    // Keys and values are borrowed from the strings, which outlive every call below.
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    return table;
}

// A bus with nothing that provides the Secret Service (no keyring installed, or one that cannot
// be started) answers every call with a D-Bus error: that is an absent service, not a failure
// of a running one. A call the bus or the watchdog gave up on is no answer at all.
int32_t failureOf(const GError* error) {
    if (error && error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID ||
         error->code == G_DBUS_ERROR_NO_SERVER))
        return kSecretServiceUnavailable;
    if (error && ((error->domain == G_DBUS_ERROR &&
                   (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
                    error->code == G_DBUS_ERROR_TIMED_OUT)) ||
                  (error->domain == G_IO_ERROR &&
                   (error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CANCELLED))))
        return kSecretServiceNoAnswer;
    return kSecretServiceFailure;
}

// One D-Bus call under the watchdog: its cancellable, and what its failure means.
class Call {
  public:
    explicit Call(LibsecretStore::Watchdog& watchdog, bool prompt = false)
        : watchdog_(watchdog), cancellable_(watchdog.arm(prompt)) {}
    ~Call() { (void)watchdog_.disarm(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    GError** error() { return &raw_; }
    bool failed() const { return raw_ != nullptr; }
    // The status of the failed call; ends the call.
    int32_t failure() {
        ErrorPtr error(std::exchange(raw_, nullptr));
        return watchdog_.disarm() ? kSecretServiceNoAnswer : failureOf(error.get());
    }
    void end() {
        ErrorPtr error(std::exchange(raw_, nullptr));
        (void)watchdog_.disarm();
    }

  private:
    LibsecretStore::Watchdog& watchdog_;
    GCancellable* cancellable_;
    GError* raw_ = nullptr;
};

// A connection of its own for each store call: the process-wide one libsecret shares would
// keep a session with a keyring that has since gone or been replaced.
int32_t connect(LibsecretStore::Watchdog& watchdog, ServicePtr& out) {
    Call call(watchdog);
    out.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                       call.cancellable(), call.error()));
    if (call.failed() || !out) {
        int32_t status = call.failed() ? call.failure() : kSecretServiceFailure;
        return status == kSecretServiceNoAnswer ? status : kSecretServiceUnavailable;
    }
    return 0;
}

// The default collection, or why there is none. `out` is set also when it is locked.
int32_t defaultCollection(LibsecretStore::Watchdog& watchdog, SecretService* service,
                          CollectionPtr& out) {
    Call call(watchdog);
    out.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_NONE, call.cancellable(),
                                               call.error()));
    if (call.failed()) return call.failure();
    if (!out) return kSecretNoDefaultCollection;
    if (secret_collection_get_locked(out.get())) return kSecretCollectionLocked;
    return 0;
}

// All matching items, locked ones included, so that a locked item is never "not found".
int32_t search(LibsecretStore::Watchdog& watchdog, SecretService* service,
               const std::string& serviceName, const std::string& account, ItemList& out) {
    HashPtr attributes = attributesFor(serviceName, account);
    Call call(watchdog);
    out.reset(secret_service_search_sync(service, itemSchema(), attributes.get(), SECRET_SEARCH_ALL,
                                         call.cancellable(), call.error()));
    return call.failed() ? call.failure() : 0;
}

// Asks the service to unlock `object` (a collection or an item); see secret_prompt::unlock.
int32_t unlock(LibsecretStore::Watchdog& watchdog, SecretService* service, gpointer object) {
    return secret_prompt::unlock(watchdog, G_DBUS_PROXY(service),
                                 g_dbus_proxy_get_object_path(G_DBUS_PROXY(object)));
}

SecretLookup readItem(LibsecretStore::Watchdog& watchdog, SecretItem* item) {
    Call call(watchdog);
    gboolean loaded = secret_item_load_secret_sync(item, call.cancellable(), call.error());
    if (!loaded || call.failed())
        return {call.failed() ? call.failure() : kSecretServiceFailure, {}, {}};
    call.end();
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {kSecretServiceFailure, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::unique_ptr<gchar, decltype(&g_free)> label(secret_item_get_label(item), &g_free);
    return {0, SecretBytes(reinterpret_cast<const uint8_t*>(bytes), length),
            label ? label.get() : ""};
}

// The unlocked default collection, unlocking it first when it is locked.
int32_t openCollection(LibsecretStore::Watchdog& watchdog, SecretService* service,
                       CollectionPtr& out) {
    int32_t status = defaultCollection(watchdog, service, out);
    if (status != kSecretCollectionLocked) return status;
    if (int32_t unlocked = unlock(watchdog, service, out.get()); unlocked != 0) return unlocked;
    return defaultCollection(watchdog, service, out);
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds callBound)
    : watchdog_(std::make_unique<Watchdog>(callBound)) {}

LibsecretStore::~LibsecretStore() = default;

void LibsecretStore::interrupt() {
    watchdog_->interrupt();
}

int32_t LibsecretStore::pendingStatus() const {
    return watchdog_->prompting() ? kSecretCollectionLocked : kSecretServiceNoAnswer;
}

SecretLookup LibsecretStore::find(const std::string& serviceName, const std::string& account) {
    std::lock_guard lock(mutex_);
    ServicePtr service;
    if (int32_t status = connect(*watchdog_, service); status != 0) return {status, {}, {}};
    for (bool unlocked = false;; unlocked = true) {
        ItemList items;
        if (int32_t status = search(*watchdog_, service.get(), serviceName, account, items);
            status != 0)
            return {status, {}, {}};
        if (items) {
            auto* item = static_cast<SecretItem*>(items->data);
            if (!secret_item_get_locked(item)) return readItem(*watchdog_, item);
            if (unlocked) return {kSecretCollectionLocked, {}, {}};
            if (int32_t status = unlock(*watchdog_, service.get(), item); status != 0)
                return {status, {}, {}};
            continue;  // search again: the item's proxy may not know yet that it is open
        }
        // An empty search means "no such item" only if the collection it would live in is there
        // and open; an uninitialised or locked keyring may well hold the item.
        CollectionPtr collection;
        int32_t status = defaultCollection(*watchdog_, service.get(), collection);
        if (status == kSecretCollectionLocked && !unlocked) {
            if (int32_t opened = unlock(*watchdog_, service.get(), collection.get()); opened != 0)
                return {opened, {}, {}};
            continue;
        }
        if (status != 0) return {status, {}, {}};
        return {kSecretItemNotFound, {}, {}};
    }
}

int32_t LibsecretStore::add(const std::string& serviceName, const std::string& account,
                            std::span<const uint8_t> secret) {
    std::lock_guard lock(mutex_);
    ServicePtr service;
    if (int32_t status = connect(*watchdog_, service); status != 0) return status;
    CollectionPtr collection;
    if (int32_t status = openCollection(*watchdog_, service.get(), collection); status != 0)
        return status;
    ItemList existing;
    if (int32_t status = search(*watchdog_, service.get(), serviceName, account, existing);
        status != 0)
        return status;
    if (existing) return kSecretDuplicateItem;

    HashPtr attributes = attributesFor(serviceName, account);
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                    static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    Call call(*watchdog_);
    ItemPtr item(secret_item_create_sync(collection.get(), itemSchema(), attributes.get(),
                                         serviceName.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                         call.cancellable(), call.error()));
    if (call.failed()) {
        int32_t status = call.failure();
        return status == kSecretServiceNoAnswer ? status : kSecretServiceFailure;
    }
    return item ? 0 : kSecretServiceFailure;
}

}  // namespace platform
