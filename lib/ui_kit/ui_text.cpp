// Text measurement and line breaking of ui_kit (UTF-8, letter spacing, inline
// recolour commands which take no space).
#include "ui_kit/ui_text.h"
#include "ui_kit/ui_internal.h"

// Next letter at *i (skipping recolour commands); 0 at end.
static uint32_t next_letter(const char* text, uint32_t* i, uint32_t end, bool recolor, bool* active) {
    while(*i < end) {
        if(recolor && text[*i] == '#') {
            // A '#' starts a command only when ui_text_recolor_cmd returns a length above 0. The
            // command then toggles *active and is skipped; otherwise the '#' is decoded as an
            // ordinary letter.
            uint32_t n = ui_text_recolor_cmd(text, *i, end, *active, nullptr);
            if(n > 0) {
                *active = !*active;
                *i += n;
                continue;
            }
        }
        return ui_utf8_next(text, i);
    }
    return 0;
}

static UiCoord glyph_adv(const UiTextStyle* st, uint32_t letter, const char* text, uint32_t i, uint32_t end) {
    uint32_t next = 0;
    if(i < end) {
        uint32_t j = i;
        bool a = false;
        // The partner letter is found with recolouring off, so the kerning pair passed to
        // ui_font_get_glyph_width is this letter and the next decoded one; at the end the partner
        // is 0.
        next = next_letter(text, &j, end, false, &a);
    }
    return ui_font_get_glyph_width(st->font, letter, next);
}

// Width of a line that starts with the recolour state `active` (a span opened
// on an earlier line closes with a lone '#').
static UiCoord line_width(const char* text, uint32_t length, const UiTextStyle* st, bool active) {
    UiCoord w = 0;
    uint32_t i = 0, glyphs = 0;
    while(i < length) {
        uint32_t letter = next_letter(text, &i, length, st->recolor, &active);
        if(letter == 0) break;
        // Line-break characters take no width.
        if(letter == '\n' || letter == '\r') continue;
        w += glyph_adv(st, letter, text, i, length) + st->letter_space;
        glyphs++;
    }
    // letter_space is added after every glyph, then the last one is taken back: "AB" with 4-px
    // letters and spacing 1 is 4 + 1 + 4 + 1 - 1 = 9.
    if(glyphs > 0) w -= st->letter_space;
    return w;
}

UiCoord ui_text_get_width(const char* text, uint32_t length, const UiTextStyle* st) {
    return line_width(text, length, st, false);
}

uint32_t ui_text_next_line(
    const char* text, uint32_t start, UiCoord max_width, const UiTextStyle* st, bool* active, uint32_t* line_length) {
    uint32_t end = (uint32_t)strlen(text);
    // With recolouring on, even an unlimited line takes the slow path below, so *active is carried
    // through the commands.
    if(max_width < 0 && !st->recolor) {
        // No width limit: only newlines break, nothing needs measuring.
        const char* nl = (const char*)memchr(text + start, '\n', end - start);
        uint32_t stop = nl ? (uint32_t)(nl - text) : end;
        *line_length = stop - start;
        return nl ? stop + 1 : end;
    }
    uint32_t i = start;
    UiCoord w = 0;
    bool have_break = false;
    uint32_t break_pos = 0, break_next = 0;
    bool break_active = false;
    bool any = false;
    while(i < end) {
        // A raw newline ends the line before any decoding; the next line starts just after it.
        if(text[i] == '\n') {
            *line_length = i - start;
            return i + 1;
        }
        bool before_active = *active;
        uint32_t letter_start = i;
        uint32_t letter = next_letter(text, &i, end, st->recolor, active);
        if(letter == 0) break;
        // Reached when a command directly precedes the newline. The line ends before the command,
        // whose toggle of *active has already been applied.
        if(letter == '\n') {
            *line_length = letter_start - start;
            return i;
        }
        UiCoord gw = glyph_adv(st, letter, text, i, end);
        // A line always keeps at least one letter (any), so a letter wider than max_width still
        // advances. Spaces never overflow and may hang past max_width. With 4-px letters and
        // max_width 30, seven letters make w 28 and the eighth would reach 32, so the line ends at
        // the last space or, without one, before that eighth letter.
        if(max_width >= 0 && any && w + gw > max_width && letter != ' ') {
            if(have_break) {
                *line_length = break_pos - start;
                *active = break_active;
                return break_next;
            }
            *line_length = letter_start - start;
            *active = before_active;
            // letter_start lies before any command consumed with this letter, and *active was
            // rolled back, so the next line parses that command again.
            return letter_start;
        }
        if(letter == ' ') {
            // A line may end before this space; the next line starts after it.
            have_break = true;
            break_pos = letter_start;
            break_next = i;
            break_active = *active;
        }
        w += gw + st->letter_space;
        any = true;
    }
    *line_length = i - start;
    return i;
}

void ui_text_get_size(const char* text, const UiTextStyle* st, UiCoord max_width, UiCoord* width, UiCoord* height) {
    UiCoord w = 0;
    uint32_t lines = 0;
    uint32_t pos = 0, end = (uint32_t)strlen(text);
    bool active = false;
    while(true) {
        uint32_t len;
        bool line_active = active;
        uint32_t next = ui_text_next_line(text, pos, max_width, st, &active, &len);
        // Each line is measured with the recolour state it starts in, so a span opened on an
        // earlier line closes without its '#' counting.
        w = ui_max(w, line_width(text + pos, len, st, line_active));
        lines++;
        // Empty text stops here at once with one line of width 0, so the height is one line
        // height.
        if(next >= end) {
            // A final newline opens an empty last line.
            if(next > pos && end > 0 && text[end - 1] == '\n' && next == end) lines++;
            break;
        }
        // Stops if a call makes no progress, so the loop can't repeat forever.
        if(next == pos) break;
        pos = next;
    }
    *width = w;
    *height = (UiCoord)lines * st->font->line_height + (UiCoord)(lines - 1) * st->line_space;
}
