#include "font_registry/font_registry.h"

#include <string.h>

#include "mivo/core/core.h"

// The map's memory comes from the firmware heap like everything else.
#define STBDS_REALLOC(context, pointer, size) mivo_realloc(pointer, size)
#define STBDS_FREE(context, pointer) mivo_free(pointer)
#define STB_DS_IMPLEMENTATION
#include <stb/stb_ds.h>

#define TAG "FontRegistry"

// A font file is a few kilobytes; anything far larger is not one of ours.
#define FONT_REGISTRY_MAX_FILE_SIZE (1024U * 1024U)

namespace {

typedef struct {
    UiFont* loaded_data;
    size_t references;
    uint32_t last_access;         // access_counter at the last load
    size_t estimated_memory_size; // the file's size in bytes
} FontRegistryLoadedFontValue;

// One map entry: the key is the path (copied by the map).
typedef struct {
    char* key;
    FontRegistryLoadedFontValue value;
} FontRegistryLoadedFont;

} // namespace

struct FontRegistry {
    Storage* storage;
    MivoMutex* mutex;
    // Guarded by mutex. Deleting from the map moves its last entry into the gap,
    // so pointers into it are valid only while the mutex is held.
    FontRegistryLoadedFont* loaded_fonts;
    uint32_t access_counter;
};

namespace {

// Reads and decodes the file; null when it cannot be used.
UiFont* load_file(FontRegistry* registry, const char* path, size_t* size) {
    FileInfo info;
    if(storage_common_stat(registry->storage, path, &info) != FSE_OK || (info.flags & FSF_DIRECTORY) ||
        info.size == 0 || info.size > FONT_REGISTRY_MAX_FILE_SIZE) {
        return nullptr;
    }
    // One byte more: the whole-file read keeps room for a terminator.
    uint8_t* data = (uint8_t*)mivo_malloc((size_t)info.size + 1);
    size_t read = storage_simply_read_entire_file(registry->storage, path, data, (size_t)info.size + 1);
    UiFont* font = read == info.size ? ui_font_load_from_buffer(data, (uint32_t)read) : nullptr;
    mivo_free(data);
    *size = read;
    return font;
}

// Destroys the least recently used font nobody holds, once the cache is full.
void evict_step(FontRegistry* registry) {
    if(shlenu(registry->loaded_fonts) < FONT_REGISTRY_CACHE_SIZE) return;
    ptrdiff_t victim = -1;
    for(ptrdiff_t i = 0; i < shlen(registry->loaded_fonts); i++) {
        const FontRegistryLoadedFontValue& value = registry->loaded_fonts[i].value;
        if(value.references != 0) continue;
        if(victim < 0 || value.last_access < registry->loaded_fonts[victim].value.last_access) victim = i;
    }
    if(victim < 0) return;
    FontRegistryLoadedFont* entry = &registry->loaded_fonts[victim];
    MIVO_LOG_T(TAG, "Font \"%s\": evicting from cache", entry->key);
    ui_font_free(entry->value.loaded_data);
    shdel(registry->loaded_fonts, entry->key);
}

// "/dir/name.font" -> "name".
void append_font_name(MivoString* out, const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    size_t length = dot ? (size_t)(dot - name) : strlen(name);
    mivo_string_cat_printf(out, "%-35.*s", (int)length, name);
}

} // namespace

FontRegistry* font_registry_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    FontRegistry* registry = (FontRegistry*)mivo_malloc(sizeof(FontRegistry));
    registry->storage = storage;
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    registry->loaded_fonts = nullptr;
    sh_new_strdup(registry->loaded_fonts);
    registry->access_counter = 0;
    return registry;
}

void font_registry_free(FontRegistry* registry) {
    for(ptrdiff_t i = 0; i < shlen(registry->loaded_fonts); i++) {
        mivo_check(registry->loaded_fonts[i].value.references == 0);
        ui_font_free(registry->loaded_fonts[i].value.loaded_data);
    }
    shfree(registry->loaded_fonts);
    mivo_mutex_free(registry->mutex);
    mivo_free(registry);
}

const UiFont* font_registry_load_font(FontRegistry* registry, const char* path) {
    mivo_check(registry != nullptr && path != nullptr);
    if(strcmp(path, FONT_REGISTRY_BUILTIN_PATH) == 0) {
        MIVO_LOG_T(TAG, "Font \"%s\": baked", path);
        return ui_font_builtin_5();
    }
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
    const UiFont* font;
    FontRegistryLoadedFont* entry = shgetp_null(registry->loaded_fonts, path);
    if(entry) {
        entry->value.references++;
        entry->value.last_access = ++registry->access_counter;
        MIVO_LOG_T(TAG, "Font \"%s\": references=%zu (+1)", path, entry->value.references);
        font = entry->value.loaded_data;
    } else {
        size_t size = 0;
        UiFont* loaded = load_file(registry, path, &size);
        if(loaded) {
            // The size is stored with the entry, under the mutex: once it is
            // released the entry may be moved or evicted by another thread.
            FontRegistryLoadedFontValue value = {loaded, 1, ++registry->access_counter, size};
            shput(registry->loaded_fonts, path, value);
            MIVO_LOG_T(TAG, "Font \"%s\": references=1 (newly loaded)", path);
            evict_step(registry);
            font = loaded;
        } else {
            MIVO_LOG_W(TAG, "Font \"%s\" failed to load, using default", path);
            font = ui_font_builtin_5();
        }
    }
    mivo_mutex_release(registry->mutex);
    return font;
}

void font_registry_unload_font(FontRegistry* registry, const UiFont* font) {
    mivo_check(registry != nullptr && font != nullptr);
    if(font == ui_font_builtin_5()) return;
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
    FontRegistryLoadedFont* entry = nullptr;
    for(ptrdiff_t i = 0; i < shlen(registry->loaded_fonts) && !entry; i++) {
        if(registry->loaded_fonts[i].value.loaded_data == font) entry = &registry->loaded_fonts[i];
    }
    if(!entry || entry->value.references == 0) {
        mivo_crash("Font provided to `unload` is not loaded in this FontRegistry");
    }
    entry->value.references--;
    MIVO_LOG_T(TAG, "Font \"%s\": references=%zu (-1)", entry->key, entry->value.references);
    evict_step(registry);
    mivo_mutex_release(registry->mutex);
}

void font_registry_print_stats(FontRegistry* registry, MivoString* out) {
    MivoString* lines = mivo_string_alloc();
    size_t count = 0;
    size_t total = 0;
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
    for(ptrdiff_t i = 0; i < shlen(registry->loaded_fonts); i++) {
        const FontRegistryLoadedFont& entry = registry->loaded_fonts[i];
        append_font_name(lines, entry.key);
        mivo_string_cat_printf(lines, " %4zu %8zu\r\n", entry.value.references, entry.value.estimated_memory_size);
        count++;
        total += entry.value.estimated_memory_size;
    }
    mivo_mutex_release(registry->mutex);
    mivo_string_cat_printf(out, "Loaded: %zu fonts, %zu bytes\r\n", count, total);
    mivo_string_cat_printf(out, "%-35s %4s %8s\r\n", "Font", "Refs", "Size");
    mivo_string_cat(out, lines);
    mivo_string_free(lines);
}

void font_registry_startup(void) {
    Storage* storage = (Storage*)mivo_record_open(RECORD_STORAGE);
    mivo_record_create(RECORD_FONT_REGISTRY, font_registry_alloc(storage));
}
