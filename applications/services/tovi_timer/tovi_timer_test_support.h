// Helpers shared by the focus timer's tests: the compact text of a document.
#pragma once

#include <string>

#include "mivo/core/string.h"
#include "tovi_timer/tovi_timer_profile.h"
#include "tovi_timer/tovi_timer_snapshot.h"

namespace tovi_timer_test {

// The compact text `serialize` writes for `document`.
template <typename Document>
std::string serialized(const Document& document, void (*serialize)(const Document*, MivoString*)) {
    MivoString* text = mivo_string_alloc();
    serialize(&document, text);
    std::string result = mivo_string_get_cstr(text);
    mivo_string_free(text);
    return result;
}

inline std::string profile_text(const ToviTimerProfile& profile) {
    return serialized(profile, tovi_timer_profile_serialize);
}

inline std::string snapshot_text(const ToviTimerSnapshot& snapshot) {
    return serialized(snapshot, tovi_timer_snapshot_serialize);
}

} // namespace tovi_timer_test
