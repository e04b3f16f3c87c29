#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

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
// of a running one.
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
    return kSecretServiceFailure;
}

int32_t connect(ServicePtr& out) {
    GError* raw = nullptr;
    out.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    return out && !error ? 0 : kSecretServiceUnavailable;
}

// The unlocked default collection, or why there is none.
int32_t defaultCollection(SecretService* service, CollectionPtr& out) {
    GError* raw = nullptr;
    out.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return failureOf(error.get());
    if (!out) return kSecretNoDefaultCollection;
    if (secret_collection_get_locked(out.get())) return kSecretCollectionLocked;
    return 0;
}

// All matching items, locked ones included, so that a locked item is never "not found".
int32_t search(SecretService* service, const std::string& serviceName, const std::string& account,
               ItemList& out) {
    HashPtr attributes = attributesFor(serviceName, account);
    GError* raw = nullptr;
    out.reset(secret_service_search_sync(service, itemSchema(), attributes.get(), SECRET_SEARCH_ALL,
                                         nullptr, &raw));
    ErrorPtr error(raw);
    return error ? failureOf(error.get()) : 0;
}

SecretLookup readItem(SecretItem* item) {
    if (secret_item_get_locked(item)) return {kSecretCollectionLocked, {}};
    GError* raw = nullptr;
    gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    ErrorPtr error(raw);
    if (!loaded || error) return {failureOf(error.get()), {}};
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {kSecretServiceFailure, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {0, SecretBytes(reinterpret_cast<const uint8_t*>(bytes), length)};
}

}  // namespace

SecretLookup LibsecretStore::find(const std::string& serviceName, const std::string& account) {
    std::lock_guard lock(mutex_);
    ServicePtr service;
    if (int32_t status = connect(service); status != 0) return {status, {}};
    ItemList items;
    if (int32_t status = search(service.get(), serviceName, account, items); status != 0)
        return {status, {}};
    if (items) return readItem(static_cast<SecretItem*>(items->data));
    // An empty search means "no such item" only if the collection it would live in is there and
    // open; an uninitialised or locked keyring may well hold the item.
    CollectionPtr collection;
    if (int32_t status = defaultCollection(service.get(), collection); status != 0)
        return {status, {}};
    return {kSecretItemNotFound, {}};
}

int32_t LibsecretStore::add(const std::string& serviceName, const std::string& account,
                            std::span<const uint8_t> secret) {
    std::lock_guard lock(mutex_);
    ServicePtr service;
    if (int32_t status = connect(service); status != 0) return status;
    CollectionPtr collection;
    if (int32_t status = defaultCollection(service.get(), collection); status != 0) return status;
    ItemList existing;
    if (int32_t status = search(service.get(), serviceName, account, existing); status != 0)
        return status;
    if (existing) return kSecretDuplicateItem;

    HashPtr attributes = attributesFor(serviceName, account);
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                    static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    GError* raw = nullptr;
    ItemPtr item(secret_item_create_sync(collection.get(), itemSchema(), attributes.get(),
                                         serviceName.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                         nullptr, &raw));
    ErrorPtr error(raw);
    return item && !error ? 0 : kSecretServiceFailure;
}

}  // namespace platform
