// Focus groups of ui_kit: objects in insertion order, one focused, no wrap by
// default; hidden objects are skipped; an edit mode. Owner thread only.
#pragma once

#include "ui_kit/ui_obj.h"

typedef struct UiGroup UiGroup;
typedef void (*UiGroupFocusCallback)(UiGroup* group);

UiGroup* ui_group_create(void);
void ui_group_delete(UiGroup* group);
// Adds obj at the end; the first object added gets the focus.
void ui_group_add_obj(UiGroup* group, UiObj* obj);
void ui_group_remove_obj(UiObj* obj);
void ui_group_remove_all_objs(UiGroup* group);
void ui_group_focus_obj(UiObj* obj);
// Moves the focus to the next/previous visible object; false when there is none
// (the focus stays, unless wrapping is on).
bool ui_group_focus_next(UiGroup* group);
bool ui_group_focus_prev(UiGroup* group);
UiObj* ui_group_get_focused(const UiGroup* group);
uint32_t ui_group_get_obj_count(const UiGroup* group);
UiObj* ui_group_get_obj_by_index(const UiGroup* group, uint32_t index);
int32_t ui_group_get_focused_index(const UiGroup* group);
void ui_group_set_wrap(UiGroup* group, bool wrap);
// Edit mode: the focused object gets the Edited state as well.
void ui_group_set_editing(UiGroup* group, bool editing);
bool ui_group_get_editing(const UiGroup* group);
void ui_group_set_focus_callback(UiGroup* group, UiGroupFocusCallback callback);
void ui_group_set_user_data(UiGroup* group, void* user_data);
void* ui_group_get_user_data(const UiGroup* group);
// Sends a key to the focused object; false when there is none.
bool ui_group_send_key(UiGroup* group, uint32_t key);
