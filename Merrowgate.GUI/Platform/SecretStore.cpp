/*
 * Keeps one text value in the user's Secret Service through libsecret's blocking calls. The
 * constructor builds the schema and obtains the service object, and the read, write and clear
 * helpers then use both. Each helper builds an attribute table, makes one synchronous call,
 * releases what it passed in and only then lets ThrowIf turn a reported error into an exception.
 * The stored value and the persistence check go through the same helpers and differ in the service
 * attribute and label they pass.
 */
#include "Platform/SecretStore.h"

#include <libsecret/secret.h>

#include <stdexcept>

namespace Merrowgate::Gui::Platform {
namespace {

// Failures of the Secret Service, with GLib's message.
class SecretStoreException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename Exception = SecretStoreException>
void ThrowIf(GError* error, const char* what) {
    // A null error means the call succeeded. Otherwise this function takes ownership, so the
    // message must be copied before the error is freed.
    if (!error) return;
    std::string message = std::string(what) + ": " + (error->message ? error->message : "unknown error");
    g_error_free(error);
    throw Exception(message);
}

class SecretServiceStore : public ISecretStore {
public:
    explicit SecretServiceStore(SecretStoreSettings settings) : settings_(std::move(settings)) {
        schema_ = secret_schema_new(settings_.Schema.c_str(), SECRET_SCHEMA_NONE, "app", SECRET_SCHEMA_ATTRIBUTE_STRING, "service",
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        // The destructor does not run when a constructor throws, so the schema has to be released
        // here first.
        if (error) secret_schema_unref(schema_);
        ThrowIf<SecretStoreUnavailableException>(error, "Cannot reach the Secret Service");
    }
    ~SecretServiceStore() override {
        if (service_) g_object_unref(service_);
        secret_schema_unref(schema_);
    }

    std::optional<std::string> Read() override { return ReadFor(settings_.Service); }
    void Write(std::string_view value) override { WriteFor(settings_.Service, settings_.Label, value); }
    void Clear() override { ClearFor(settings_.Service); }

    void VerifyPersistence() override {
        // The suffix gives the probe its own entry, for example "Tallowick.persistence-check", so
        // the check neither overwrites nor clears the real value.
        const std::string service = settings_.Service + ".persistence-check";
        const std::string probe = "persistence check";
        WriteFor(service, settings_.Label + " (check)", probe);
        auto back = ReadFor(service);
        ClearFor(service);
        // The probe is already cleared before this comparison, so a mismatch leaves no entry
        // behind. An empty optional also compares unequal, so a lost value throws too.
        if (back != probe) throw SecretStoreException("The Secret Service did not keep a test value.");
    }

private:
    GHashTable* Attributes(const std::string& service) {
        // The table has no destroy functions and only borrows its strings: settings_ and the
        // caller's service string must outlive it. The two keys must match the attribute names
        // declared in the schema.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("app"), const_cast<char*>(settings_.App.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        return attributes;
    }

    std::optional<std::string> ReadFor(const std::string& service) {
        GHashTable* attributes = Attributes(service);
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_sync(service_, schema_, attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        ThrowIf(error, "Cannot read from the Secret Service");
        // No value and no error means that no entry matched.
        if (!value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        if (text.empty()) return std::nullopt;
        return text;
    }

    void WriteFor(const std::string& service, const std::string& label, std::string_view text) {
        GHashTable* attributes = Attributes(service);
        // The length is passed explicitly because a string_view need not end in a null character.
        SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
        // "default" selects libsecret's alias for the default collection; another name, such as
        // "login", becomes the object path "/org/freedesktop/secrets/collection/login".
        const std::string collection = settings_.Collection == "default" ? std::string(SECRET_COLLECTION_DEFAULT)
                                                                         : "/org/freedesktop/secrets/collection/" + settings_.Collection;
        GError* error = nullptr;
        secret_service_store_sync(service_, schema_, attributes, collection.c_str(), label.c_str(), value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        ThrowIf(error, "Cannot write to the Secret Service");
    }

    void ClearFor(const std::string& service) {
        GHashTable* attributes = Attributes(service);
        GError* error = nullptr;
        secret_service_clear_sync(service_, schema_, attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        ThrowIf(error, "Cannot clear the Secret Service entry");
    }

    SecretStoreSettings settings_;
    SecretSchema* schema_ = nullptr;
    SecretService* service_ = nullptr;
};

} // namespace

std::unique_ptr<ISecretStore> CreateSecretServiceStore(const SecretStoreSettings& settings) {
    return std::make_unique<SecretServiceStore>(settings);
}

} // namespace Merrowgate::Gui::Platform
