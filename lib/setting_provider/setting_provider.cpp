// Versioned settings files: read, check, migrate, load the tree, and rewrite when a
// value fell back. A file is rewritten only when it is absent, empty, unparsable,
// malformed or needed a fallback; a read error or a file from a newer version keeps
// the file and gives the caller its defaults.
#include "setting_provider/setting_provider.h"

#include "mivo/core/core.h"
#include "setting_provider_internal.h"

#define TAG SETTING_PROVIDER_LOG_TAG

// `json_root` is non-null only while `migrate_document` runs the migration callbacks.
// `in_migration` reads it, so load, save and reset called from a callback work on the in-memory
// document instead of the file. `json_version` and `json_values` are valid only in that window.
struct SettingProvider {
    SettingProviderFileLayer files;
    MivoString* file_path;
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    // At least 1 by the check in `setting_provider_alloc`; written as "version" into every fresh
    // or migrated document.
    int32_t settings_version;
    // The document being worked on; null between operations.
    cJSON* json_root;
    // The version the current migration step starts from.
    int32_t json_version;
    cJSON* json_values;
};

namespace {

enum class Rewrite {
    No,
    Yes,
};

// `root` is owned by whoever holds the Document and is deleted after use. `keep_file` overrides
// `rewrite`: a kept file is never written, even when a fallback was needed.
struct Document {
    cJSON* root;
    Rewrite rewrite;
    // A file that must not be replaced (read error, newer version).
    bool keep_file;
};

// Deletes any previous root first, so repeated calls on one Document do not leak, then builds
// `{"version": settings_version, "values": {}}`.
void document_fresh(SettingProvider* provider, Document* document) {
    if(document->root) cJSON_Delete(document->root);
    document->root = cJSON_CreateObject();
    cJSON_AddNumberToObject(document->root, "version", provider->settings_version);
    cJSON_AddItemToObject(document->root, "values", cJSON_CreateObject());
}

// The parsed root when `text` holds a document with the expected shape.
cJSON* parse_document(const char* text, size_t size, int32_t* version, bool log) {
    cJSON* root = cJSON_ParseWithLength(text, size);
    const char* problem = nullptr;
    if(!root) {
        problem = "Failed to parse JSON.";
    } else if(!cJSON_IsObject(root)) {
        problem = "Missing or invalid JSON root object.";
    } else if(!setting_provider_json_to_i32(cJSON_GetObjectItemCaseSensitive(root, "version"), version)) {
        problem = "Missing or invalid \"version\" field.";
    } else if(!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root, "values"))) {
        problem = "Missing or invalid \"values\" field.";
    }
    if(problem) {
        if(log) MIVO_LOG_W(TAG, "%s", problem);
        // `root` is null when parsing failed, and cJSON_Delete does nothing for null.
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

// A save that was cut short between its temporary file and the rename leaves the
// complete new document in the temporary file; it beats an absent or broken file.
cJSON* recover_document(SettingProvider* provider, int32_t* version) {
    MivoString* text = mivo_string_alloc();
    cJSON* root = nullptr;
    if(setting_provider_file_read_temporary(&provider->files, provider->file_path, text) == SettingProviderFileReadOk) {
        // Logging is off: an absent or broken temporary file is the normal case and warrants no
        // warning.
        root = parse_document(mivo_string_get_cstr(text), mivo_string_size(text), version, false);
        if(root) MIVO_LOG_W(TAG, "Recovered unfinished save: \"%s\".", mivo_string_get_cstr(provider->file_path));
    }
    mivo_string_free(text);
    return root;
}

void read_document(SettingProvider* provider, Document* document, int32_t* version) {
    const char* path = mivo_string_get_cstr(provider->file_path);
    MivoString* text = mivo_string_alloc();
    // Missing, empty or unparsable files count as damaged: recovery is tried and the file is
    // rewritten. Open and read errors keep the file untouched and give defaults. Missing and open
    // errors log the same text but are handled differently.
    SettingProviderFileRead read = setting_provider_file_read(&provider->files, provider->file_path, text);
    bool damaged = false;
    switch(read) {
    case SettingProviderFileReadOk:
        document->root = parse_document(mivo_string_get_cstr(text), mivo_string_size(text), version, true);
        damaged = document->root == nullptr;
        break;
    case SettingProviderFileReadMissing:
        MIVO_LOG_W(TAG, "Failed to open file for read: \"%s\".", path);
        damaged = true;
        break;
    case SettingProviderFileReadEmpty:
        MIVO_LOG_W(TAG, "File is empty: \"%s\".", path);
        damaged = true;
        break;
    case SettingProviderFileReadOpenError:
        MIVO_LOG_W(TAG, "Failed to open file for read: \"%s\".", path);
        document->keep_file = true;
        break;
    case SettingProviderFileReadError:
        MIVO_LOG_W(TAG, "Failed to read file: \"%s\".", path);
        document->keep_file = true;
        break;
    }
    mivo_string_free(text);
    if(damaged) {
        document->root = recover_document(provider, version);
        // The rewrite is set even when recovery succeeds, so the recovered document replaces the
        // broken file.
        document->rewrite = Rewrite::Yes;
    }
    if(document->keep_file) {
        MIVO_LOG_W(TAG, "Keeping the file, using defaults: \"%s\".", path);
    }
    // Still null after a read error, or after damage with no usable temporary file. A fresh
    // document claims the current version, so `migrate_document` returns at once.
    if(!document->root) {
        document_fresh(provider, document);
        *version = provider->settings_version;
    }
}

// A linear scan that returns the first matching entry; a later duplicate for the same target is
// never used.
const SettingProviderMigration* find_migration(const SettingProvider* provider, int32_t target_version) {
    for(size_t i = 0; i < provider->migrations_count; i++) {
        if(provider->migrations[i].target_version == target_version) return &provider->migrations[i];
    }
    return nullptr;
}

// Brings the document from `version` up to the provider's version.
void migrate_document(SettingProvider* provider, Document* document, int32_t version) {
    if(version == provider->settings_version) {
        MIVO_LOG_T(TAG, "Version is up to date: v.%ld...", (long)version);
        return;
    }
    if(version > provider->settings_version) {
        MIVO_LOG_W(TAG, "Stored version: v%ld is newer than supported: v.%ld.", (long)version,
            (long)provider->settings_version);
        // Written by a newer firmware: going back to it must find the file intact.
        MIVO_LOG_W(TAG, "Keeping the file, using defaults: \"%s\".", mivo_string_get_cstr(provider->file_path));
        document->keep_file = true;
        document_fresh(provider, document);
        return;
    }
    // Marks the migration as running, so setting calls made from the callbacks act on this
    // document.
    provider->json_root = document->root;
    // One step per version: from v.1 to v.3 it calls the migrations targeting 2 and then 3, with
    // `json_version` set to 1 and then 2.
    for(int32_t from = version; from < provider->settings_version; from++) {
        const SettingProviderMigration* migration = find_migration(provider, from + 1);
        if(!migration) {
            MIVO_LOG_W(TAG, "Missing migration from: v.%ld to: v.%ld.", (long)from, (long)from + 1);
            document_fresh(provider, document);
            break;
        }
        MIVO_LOG_D(TAG, "Migrating from: v.%ld to: v.%ld...", (long)from, (long)from + 1);
        provider->json_version = from;
        // Fetched again on each step because a callback's save or reset can replace the "values"
        // object.
        provider->json_values = cJSON_GetObjectItemCaseSensitive(document->root, "values");
        if(!migration->migrate_callback(provider)) {
            MIVO_LOG_W(TAG, "Migration from: v.%ld to: v.%ld failed.", (long)from, (long)from + 1);
            // A failed step drops the partly migrated values and continues from an empty, current
            // document.
            document_fresh(provider, document);
            break;
        }
    }
    // Cleared before returning, so the caller's load reads through `values` normally and
    // `setting_provider_free` accepts the provider.
    provider->json_root = nullptr;
    provider->json_values = nullptr;
    // Reached on success and on the fresh-document paths alike, so every migrated file is
    // rewritten at the current version.
    cJSON_ReplaceItemInObjectCaseSensitive(document->root, "version", cJSON_CreateNumber(provider->settings_version));
    document->rewrite = Rewrite::Yes;
}

bool write_document(SettingProvider* provider, const cJSON* root) {
    // cJSON_Print produces formatted text, which is freed with cJSON_free once the write has
    // returned.
    char* text = cJSON_Print(root);
    mivo_check(text != nullptr);
    bool written = setting_provider_file_write(&provider->files, provider->file_path, text);
    cJSON_free(text);
    return written;
}

bool in_migration(const SettingProvider* provider) {
    return provider->json_root != nullptr;
}

} // namespace

// The migrations array is stored, not copied, so it must outlive the provider.
SettingProvider* setting_provider_alloc(const char* file_path, int32_t settings_version,
    const SettingProviderMigration* migrations, size_t migrations_count) {
    mivo_check(file_path != nullptr);
    mivo_check(settings_version >= 1);
    mivo_check(migrations != nullptr || migrations_count == 0);
    SettingProvider* provider = static_cast<SettingProvider*>(mivo_malloc(sizeof(SettingProvider)));
    provider->files = setting_provider_file_open();
    provider->file_path = mivo_string_alloc_set_str(file_path);
    setting_provider_file_resolve(&provider->files, provider->file_path);
    provider->migrations = migrations;
    provider->migrations_count = migrations_count;
    provider->settings_version = settings_version;
    return provider;
}

void setting_provider_free(SettingProvider* provider) {
    mivo_check(provider != nullptr);
    // Freeing from inside a migration callback is refused.
    mivo_check(!in_migration(provider));
    setting_provider_file_close(&provider->files);
    mivo_string_free(provider->file_path);
    mivo_free(provider);
}

bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* root, void* value) {
    mivo_check(provider != nullptr && root != nullptr && value != nullptr);
    // Inside a migration the values are read from memory, the load result is ignored and nothing
    // is written; the rewrite after the last step stores any changes.
    if(in_migration(provider)) {
        setting_provider_load_setting(provider->json_values, root, value);
        return true;
    }
    Document document = {};
    int32_t version = provider->settings_version;
    read_document(provider, &document, &version);
    migrate_document(provider, &document, version);
    cJSON* values = cJSON_GetObjectItemCaseSensitive(document.root, "values");
    // A non-Ok result means some value fell back, so the file is rewritten to hold the fallback.
    if(setting_provider_load_setting(values, root, value) != SettingLoadResultOk) {
        document.rewrite = Rewrite::Yes;
    }
    bool result = true;
    // A kept file, from a read error or a newer version, is never overwritten, and the call still
    // reports success while the caller runs on defaults.
    if(document.rewrite == Rewrite::Yes && !document.keep_file) {
        result = write_document(provider, document.root);
    }
    cJSON_Delete(document.root);
    return result;
}

// Takes ownership of `values` and writes them as a fresh document, or, during a
// migration, puts them in the document being migrated: the new layout replaces the
// old one and the rewrite after the last step stores it.
static bool store_values(SettingProvider* provider, cJSON* values) {
    if(in_migration(provider)) {
        // Replacing the item deletes the old "values" object, so `json_values` must point at the
        // new one or it would dangle.
        cJSON_ReplaceItemInObjectCaseSensitive(provider->json_root, "values", values);
        provider->json_values = values;
        return true;
    }
    // Outside a migration the file is overwritten with a fresh document at the current version,
    // whatever the file held before.
    Document document = {};
    document_fresh(provider, &document);
    cJSON_ReplaceItemInObjectCaseSensitive(document.root, "values", values);
    bool result = write_document(provider, document.root);
    cJSON_Delete(document.root);
    return result;
}

bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* root, const void* value) {
    mivo_check(provider != nullptr && root != nullptr && value != nullptr);
    cJSON* values = cJSON_CreateObject();
    // On failure the partly built object is deleted and the file is left as it was.
    if(!setting_provider_save_setting(values, root, value)) {
        cJSON_Delete(values);
        return false;
    }
    return store_values(provider, values);
}

bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* root, void* value) {
    mivo_check(provider != nullptr && root != nullptr);
    cJSON* values = cJSON_CreateObject();
    // Only `root` is checked here, and the reset result is not looked at; the reset values are
    // always stored.
    setting_provider_reset_setting(values, root, value);
    return store_values(provider, values);
}

int32_t setting_provider_get_json_version(const SettingProvider* provider) {
    // Valid only from inside a migration callback.
    mivo_check(provider != nullptr && in_migration(provider));
    return provider->json_version;
}

cJSON* setting_provider_get_json_values(SettingProvider* provider) {
    mivo_check(provider != nullptr && in_migration(provider));
    return provider->json_values;
}

const char* setting_provider_get_file_path(const SettingProvider* provider) {
    mivo_check(provider != nullptr);
    return mivo_string_get_cstr(provider->file_path);
}
