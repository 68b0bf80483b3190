// Focus groups of ui_kit.
#include "ui_kit/ui_internal.h"

// A focus group. objs is a growable array in insertion order, and focused indexes into it (-1 when
// nothing is focused). next chains every live group into s_groups.
struct UiGroup {
    UiObj** objs;
    uint32_t count;
    uint32_t capacity;
    int32_t focused;
    bool wrap;
    bool editing;
    UiGroupFocusCallback focus_cb;
    void* user_data;
    UiGroup* next;
};

// Head of the list of all groups. New groups go in front, and ui_groups_delete_all empties it.
static UiGroup* s_groups;

UiGroup* ui_group_create(void) {
    // ui_calloc zeroes the group, so it starts empty, without wrap or edit mode and with no
    // callback.
    UiGroup* g = (UiGroup*)ui_calloc(1, sizeof(UiGroup));
    g->focused = -1;
    g->next = s_groups;
    s_groups = g;
    return g;
}

void ui_group_delete(UiGroup* g) {
    if(!g) return;
    // Members lose their group link and their Focused and Edited states, but get no Defocused
    // event.
    for(uint32_t i = 0; i < g->count; i++) {
        g->objs[i]->group = nullptr;
        ui_obj_remove_state(g->objs[i], UiStateFocused | UiStateEdited);
    }
    // link points at the field that holds the current group, so unlinking needs no pointer to the
    // previous group.
    for(UiGroup** link = &s_groups; *link; link = &(*link)->next) {
        if(*link == g) {
            *link = g->next;
            break;
        }
    }
    ui_free(g->objs);
    ui_free(g);
}

static void set_focus(UiGroup* g, int32_t index) {
    // Refocusing the already focused index sends no events.
    if(index == g->focused) return;
    if(g->focused >= 0) {
        UiObj* old = g->objs[g->focused];
        ui_obj_remove_state(old, UiStateFocused | UiStateEdited);
        // focused is cleared before Defocused goes out, so a handler of that event sees no focused
        // object.
        g->focused = -1;
        ui_obj_send_event(old, UiEventDefocused, nullptr);
    }
    g->focused = index;
    if(index < 0) return;
    UiObj* obj = g->objs[index];
    // Edit mode carries over to the newly focused object.
    ui_obj_add_state(obj, (uint16_t)(UiStateFocused | (g->editing ? UiStateEdited : 0)));
    if(obj->flags & UiObjFlagScrollOnFocus) ui_obj_scroll_to_view(obj, UiAnimOn);
    ui_obj_send_event(obj, UiEventFocused, nullptr);
    // The callback runs after the Focused event. It runs only when an object gets the focus, never
    // when the focus is cleared.
    if(g->focus_cb) g->focus_cb(g);
}

void ui_group_add_obj(UiGroup* g, UiObj* obj) {
    // Adding an object to the group it is already in does nothing. An object in another group is
    // first taken out of that one.
    if(obj->group == g) return;
    if(obj->group) ui_group_remove_obj(obj);
    if(g->count == g->capacity) {
        // Capacity grows 0, 8, 16, 32 and so on. ui_realloc also gets the old size in bytes.
        uint32_t cap = g->capacity ? g->capacity * 2 : 8;
        g->objs = (UiObj**)ui_realloc(g->objs, g->capacity * sizeof(UiObj*), cap * sizeof(UiObj*));
        g->capacity = cap;
    }
    g->objs[g->count++] = obj;
    obj->group = g;
    // An added object takes the focus only if nothing is focused yet and the object is visible.
    if(g->focused < 0 && ui_obj_is_visible(obj)) set_focus(g, (int32_t)g->count - 1);
}

void ui_group_remove_obj(UiObj* obj) {
    UiGroup* g = obj->group;
    if(!g) return;
    int32_t index = -1;
    for(uint32_t i = 0; i < g->count; i++) {
        if(g->objs[i] == obj) index = (int32_t)i;
    }
    if(index < 0) return;
    bool was_focused = index == g->focused;
    if(was_focused) {
        // Hand the focus on first (the next item, else the previous one).
        if(!ui_group_focus_next(g) && !ui_group_focus_prev(g)) set_focus(g, -1);
    }
    // The index is looked up again, because the hand-off sends events whose handlers may change
    // the array.
    for(uint32_t i = 0; i < g->count; i++) {
        if(g->objs[i] == obj) index = (int32_t)i;
    }
    memmove(&g->objs[index], &g->objs[index + 1], (g->count - (uint32_t)index - 1) * sizeof(UiObj*));
    g->count--;
    // A focus after the removed slot moves down with the shift. In the example, d's index goes
    // from 3 to 2.
    if(g->focused > index)
        g->focused--;
    else if(g->focused == index)
        g->focused = -1;
    obj->group = nullptr;
    ui_obj_remove_state(obj, UiStateFocused | UiStateEdited);
}

void ui_group_obj_deleted(UiObj* obj) {
    if(obj->group) ui_group_remove_obj(obj);
}

// Removing from the end means each memmove moves nothing.
void ui_group_remove_all_objs(UiGroup* g) {
    while(g->count > 0) ui_group_remove_obj(g->objs[g->count - 1]);
}

void ui_group_focus_obj(UiObj* obj) {
    UiGroup* g = obj->group;
    if(!g) return;
    for(uint32_t i = 0; i < g->count; i++) {
        // Focuses obj even if it is hidden or disabled; only next and previous skip such objects.
        if(g->objs[i] == obj) set_focus(g, (int32_t)i);
    }
}

static bool focusable(const UiObj* obj) {
    return ui_obj_is_visible(obj) && !(obj->state & UiStateDisabled) && !obj->deleting;
}

static bool move(UiGroup* g, int32_t dir) {
    if(g->count == 0) return false;
    int32_t i = g->focused;
    // At most count steps, so the search ends even when nothing is focusable.
    for(uint32_t n = 0; n < g->count; n++) {
        // With no focus (-1), a forward move starts at index 0. A backward move leaves the range
        // at once and fails unless wrap is on.
        i += dir;
        if(i < 0 || i >= (int32_t)g->count) {
            if(!g->wrap) return false;
            // With wrap on and 6 objects, forward from 5 goes to 0 and backward from 0 goes to 5.
            i = i < 0 ? (int32_t)g->count - 1 : 0;
        }
        // Back at the starting object after a full lap, so no other object can take the focus.
        if(i == g->focused) return false;
        if(focusable(g->objs[i])) {
            set_focus(g, i);
            return true;
        }
    }
    return false;
}

bool ui_group_focus_next(UiGroup* g) {
    return move(g, 1);
}

bool ui_group_focus_prev(UiGroup* g) {
    return move(g, -1);
}

UiObj* ui_group_get_focused(const UiGroup* g) {
    return g->focused >= 0 ? g->objs[g->focused] : nullptr;
}

uint32_t ui_group_get_obj_count(const UiGroup* g) {
    return g->count;
}

UiObj* ui_group_get_obj_by_index(const UiGroup* g, uint32_t index) {
    return index < g->count ? g->objs[index] : nullptr;
}

int32_t ui_group_get_focused_index(const UiGroup* g) {
    return g->focused;
}

void ui_group_set_wrap(UiGroup* g, bool wrap) {
    g->wrap = wrap;
}

void ui_group_set_editing(UiGroup* g, bool editing) {
    // Takes effect at once on the focused object. Later focus changes pick it up in set_focus.
    g->editing = editing;
    UiObj* obj = ui_group_get_focused(g);
    if(!obj) return;
    if(editing)
        ui_obj_add_state(obj, UiStateEdited);
    else
        ui_obj_remove_state(obj, UiStateEdited);
}

bool ui_group_get_editing(const UiGroup* g) {
    return g->editing;
}

void ui_group_set_focus_callback(UiGroup* g, UiGroupFocusCallback callback) {
    g->focus_cb = callback;
}

void ui_group_set_user_data(UiGroup* g, void* user_data) {
    g->user_data = user_data;
}

void* ui_group_get_user_data(const UiGroup* g) {
    return g->user_data;
}

bool ui_group_send_key(UiGroup* g, uint32_t key) {
    UiObj* obj = ui_group_get_focused(g);
    if(!obj) return false;
    // The handler gets a pointer to this call's copy of key, which is valid only during the call.
    ui_obj_send_event(obj, UiEventKey, &key);
    return true;
}

// Each ui_group_delete unlinks the head of the list, so the loop ends when the list is empty.
void ui_groups_delete_all(void) {
    while(s_groups) ui_group_delete(s_groups);
}
