// How a settings application presents itself in the settings menu. Owned by the
// application that allocates it; not thread-safe.
#pragma once

#include <stdbool.h>

#include "mivo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    MivoString* front_title;
    MivoString* back_title;
    MivoString* menu_extra;
    MivoString* front_icon;
    MivoString* back_icon;
    bool display_in_menu;
} SettingsAppDescriptor;

SettingsAppDescriptor* settings_app_descriptor_alloc(void);
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor);
// Empties every text and shows the application in the menu again.
void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
