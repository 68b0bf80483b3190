// Font registry: loads the ".font" files of "/ext/apps_assets/shared/fonts" on
// demand, shares one loaded copy among its users and keeps up to a few unused
// ones cached. The built-in 5-pixel font answers for its own path and stands in
// for any file that cannot be loaded. Any thread may call; the registry's mutex
// serialises them. Created by the start-up hook as the record "font_registry".
#pragma once

#include <stddef.h>

#include "storage/storage.h"
#include "ui_kit/ui_font.h"

#define RECORD_FONT_REGISTRY "font_registry"
#define FONT_REGISTRY_FONTS_DIR "/ext/apps_assets/shared/fonts"
#define FONT_REGISTRY_BUILTIN_PATH FONT_REGISTRY_FONTS_DIR "/tovi_regular_5.font"
// From this many cached fonts on, each load and unload evicts one unused font.
#define FONT_REGISTRY_CACHE_SIZE 8U

typedef struct FontRegistry FontRegistry;

#ifdef __cplusplus
extern "C" {
#endif

FontRegistry* font_registry_alloc(Storage* storage);
// Frees every cached font; none may be in use.
void font_registry_free(FontRegistry* registry);

// Never fails: the built-in font when the file cannot be loaded. Each load is
// matched by one unload.
const UiFont* font_registry_load_font(FontRegistry* registry, const char* path);
// Releases one reference. The built-in font is ignored; a font this registry did
// not load is a fatal check.
void font_registry_unload_font(FontRegistry* registry, const UiFont* font);

// Appends the cache state as "fontstat" prints it.
void font_registry_print_stats(FontRegistry* registry, MivoString* out);

// Start-up hook: opens "storage" and creates the record "font_registry".
void font_registry_startup(void);

#ifdef __cplusplus
}
#endif
