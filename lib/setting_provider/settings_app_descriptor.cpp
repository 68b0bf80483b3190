/*
 * Creates, destroys and clears a SettingsAppDescriptor. Alloc gives each of the five text fields
 * its own string and turns display_in_menu on. Free releases those strings before the struct
 * itself. Reset empties the strings in place, keeping their allocations, and turns display_in_menu
 * back on.
 */
#include "setting_provider/settings_app_descriptor.h"

#include "mivo/core/core.h"

SettingsAppDescriptor* settings_app_descriptor_alloc(void) {
    auto* descriptor = static_cast<SettingsAppDescriptor*>(mivo_malloc(sizeof(SettingsAppDescriptor)));
    descriptor->front_title = mivo_string_alloc();
    descriptor->back_title = mivo_string_alloc();
    descriptor->menu_extra = mivo_string_alloc();
    descriptor->front_icon = mivo_string_alloc();
    descriptor->back_icon = mivo_string_alloc();
    descriptor->display_in_menu = true;
    return descriptor;
}

void settings_app_descriptor_free(SettingsAppDescriptor* descriptor) {
    mivo_check(descriptor != nullptr);
    mivo_string_free(descriptor->front_title);
    mivo_string_free(descriptor->back_title);
    mivo_string_free(descriptor->menu_extra);
    mivo_string_free(descriptor->front_icon);
    mivo_string_free(descriptor->back_icon);
    // The strings are released first because they are reached only through the descriptor.
    mivo_free(descriptor);
}

void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor) {
    mivo_check(descriptor != nullptr);
    mivo_string_reset(descriptor->front_title);
    mivo_string_reset(descriptor->back_title);
    mivo_string_reset(descriptor->menu_extra);
    mivo_string_reset(descriptor->front_icon);
    mivo_string_reset(descriptor->back_icon);
    descriptor->display_in_menu = true;
}
