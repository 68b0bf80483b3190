// Private text helpers of ui_kit shared by labels and drawing.
#pragma once

#include "ui_kit/ui_label.h"

// Lays out the line starting at byte start no wider than max_width (no limit when
// negative): breaks at the last space that fits, else before the letter that does
// not fit, and at '\n'. Sets *line_length (bytes of the line, without the break)
// and returns the start of the next line. *active carries the recolour state.
uint32_t ui_text_next_line(
    const char* text, uint32_t start, UiCoord max_width, const UiTextStyle* style, bool* active, uint32_t* line_length);
