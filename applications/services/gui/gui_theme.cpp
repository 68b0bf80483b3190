// The two display themes. Both draw on black. The front (RGB LEDs facing others)
// keeps text dim unless focused; the back (gray OLED facing the owner) also dims
// what is disabled and offers an inverted look for highlighted rows. Fonts are the
// kit's built-in ones until the font registry provides the sized ones.
#include "gui/gui_internal.h"

namespace {

struct Theme {
    bool initialized = false;
    UiStyle text[GuiDisplayIdCount];
    UiStyle focused;
    UiStyle disabled;
    UiStyle inverted;
};

// The kit and its styles live on the GUI thread under the GUI lock.
Theme theme;

void init_theme() {
    if(theme.initialized) return;
    constexpr uint32_t kTextColor[GuiDisplayIdCount] = {0x666666, 0xAAAAAA};
    for(int id = 0; id < GuiDisplayIdCount; id++) {
        ui_style_init(&theme.text[id]);
        ui_style_set_prop(&theme.text[id], UiStylePropTextColor, ui_style_color(ui_color_hex(kTextColor[id])));
        ui_style_set_prop(&theme.text[id], UiStylePropTextFont, ui_style_ptr(ui_font_builtin_5()));
        // Alpha-only icons take this colour; the inverted look turns them black.
        ui_style_set_prop(&theme.text[id], UiStylePropImageRecolor, ui_style_color(ui_color_white()));
    }
    ui_style_init(&theme.focused);
    ui_style_set_prop(&theme.focused, UiStylePropTextColor, ui_style_color(ui_color_white()));
    ui_style_init(&theme.disabled);
    ui_style_set_prop(&theme.disabled, UiStylePropTextColor, ui_style_color(ui_color_hex(0x444444)));
    ui_style_init(&theme.inverted);
    ui_style_set_prop(&theme.inverted, UiStylePropBgColor, ui_style_color(ui_color_white()));
    ui_style_set_prop(&theme.inverted, UiStylePropBgOpa, ui_style_num(UI_OPA_COVER));
    ui_style_set_prop(&theme.inverted, UiStylePropTextColor, ui_style_color(ui_color_black()));
    ui_style_set_prop(&theme.inverted, UiStylePropImageRecolor, ui_style_color(ui_color_black()));
    ui_style_set_prop(&theme.inverted, UiStylePropImageRecolorOpa, ui_style_num(UI_OPA_COVER));
    theme.initialized = true;
}

} // namespace

void gui_theme_apply(UiObj* obj, GuiDisplayId display_id) {
    init_theme();
    ui_obj_add_style(obj, &theme.text[display_id], UiStateDefault);
    ui_obj_add_style(obj, &theme.focused, UiStateFocused);
    if(display_id == GuiDisplayIdBack) ui_obj_add_style(obj, &theme.disabled, UiStateDisabled);
}

const UiStyle* gui_get_inverted_style(Gui* gui) {
    (void)gui;
    init_theme();
    return &theme.inverted;
}
