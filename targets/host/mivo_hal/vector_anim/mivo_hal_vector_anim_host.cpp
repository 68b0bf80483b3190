// Vector animations on the host: librlottie parses and renders. It ignores the
// format's slots (the top-level "slots" object and the "sid" that names a
// property's slot), so this backend keeps the document parsed, writes each slot's
// value (the document's own, then the overrides) into every property that names
// it, and loads the result again. An override takes effect only if that reload
// succeeds; otherwise the animation already loaded stays.
#include "mivo_hal/mivo_hal_vector_anim.h"

#include <cjson/cJSON.h>
#include <rlottie_capi.h>
#include <string.h>

#include "mivo/core/check.h"

struct MivoHalVectorAnim {
    cJSON* document;  // as loaded, slots not applied
    cJSON* overrides; // slot id -> {"p": value}, in the order applied
    Lottie_Animation* animation;
    MivoHalVectorAnimInfo info;
};

namespace {

// Writes `value`'s members into every object under `node` whose "sid" is `id`;
// how many there were.
int write_slot(cJSON* node, const char* id, const cJSON* value) {
    int written = 0;
    if(cJSON_IsObject(node)) {
        const cJSON* sid = cJSON_GetObjectItemCaseSensitive(node, "sid");
        if(cJSON_IsString(sid) && strcmp(sid->valuestring, id) == 0) {
            const cJSON* member;
            cJSON_ArrayForEach(member, value) {
                if(strcmp(member->string, "sid") == 0) continue;
                cJSON* copy = cJSON_Duplicate(member, true);
                if(cJSON_HasObjectItem(node, member->string)) {
                    cJSON_ReplaceItemInObjectCaseSensitive(node, member->string, copy);
                } else {
                    cJSON_AddItemToObject(node, member->string, copy);
                }
            }
            written++;
        }
    }
    if(cJSON_IsObject(node) || cJSON_IsArray(node)) {
        cJSON* child;
        cJSON_ArrayForEach(child, node) written += write_slot(child, id, value);
    }
    return written;
}

// Applies each {"<id>": {"p": value}} of `slots`. With `must_be_used`, a slot no
// property names fails (an override of nothing is a mistake the caller hears of).
bool apply_slots(cJSON* document, const cJSON* slots, bool must_be_used) {
    const cJSON* slot;
    cJSON_ArrayForEach(slot, slots) {
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
        if(!cJSON_IsObject(value)) return false;
        if(write_slot(document, slot->string, value) == 0 && must_be_used) return false;
    }
    return true;
}

Lottie_Animation* build(const cJSON* document, const cJSON* overrides) {
    cJSON* effective = cJSON_Duplicate(document, true);
    const cJSON* own = cJSON_GetObjectItemCaseSensitive(document, "slots");
    Lottie_Animation* animation = nullptr;
    if((!cJSON_IsObject(own) || apply_slots(effective, own, false)) && apply_slots(effective, overrides, true)) {
        char* text = cJSON_PrintUnformatted(effective);
        // An empty key: librlottie caches by key, and every build differs.
        if(text) animation = lottie_animation_from_data(text, "", "");
        cJSON_free(text);
    }
    cJSON_Delete(effective);
    return animation;
}

MivoHalVectorAnimInfo read_info(const Lottie_Animation* animation) {
    MivoHalVectorAnimInfo info = {};
    size_t width = 0, height = 0;
    lottie_animation_get_size(animation, &width, &height);
    info.width = (uint32_t)width;
    info.height = (uint32_t)height;
    info.frame_count = (uint32_t)lottie_animation_get_totalframe(animation);
    double rate = lottie_animation_get_framerate(animation);
    // The library's own duration counts one frame less; frames over rate is the
    // duration of the whole document.
    if(info.frame_count > 0 && rate > 0) info.duration_s = (float)(info.frame_count / rate);
    return info;
}

void replace_animation(MivoHalVectorAnim* anim, Lottie_Animation* animation, cJSON* overrides) {
    lottie_animation_destroy(anim->animation);
    cJSON_Delete(anim->overrides);
    anim->animation = animation;
    anim->overrides = overrides;
    anim->info = read_info(animation);
}

} // namespace

MivoHalVectorAnim* mivo_hal_vector_anim_load(const char* json, size_t length) {
    cJSON* document = cJSON_ParseWithLength(json, length);
    if(!cJSON_IsObject(document)) {
        cJSON_Delete(document);
        return nullptr;
    }
    cJSON* overrides = cJSON_CreateObject();
    Lottie_Animation* animation = build(document, overrides);
    if(!animation) {
        cJSON_Delete(overrides);
        cJSON_Delete(document);
        return nullptr;
    }
    auto* anim = new MivoHalVectorAnim{document, nullptr, nullptr, {}};
    replace_animation(anim, animation, overrides);
    return anim;
}

void mivo_hal_vector_anim_free(MivoHalVectorAnim* anim) {
    if(!anim) return;
    lottie_animation_destroy(anim->animation);
    cJSON_Delete(anim->overrides);
    cJSON_Delete(anim->document);
    delete anim;
}

MivoHalVectorAnimInfo mivo_hal_vector_anim_get_info(const MivoHalVectorAnim* anim) {
    return anim->info;
}

void mivo_hal_vector_anim_render(
    MivoHalVectorAnim* anim, uint32_t frame, uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
    mivo_check(((uintptr_t)pixels & 3) == 0 && stride >= width * 4);
    lottie_animation_render(anim->animation, frame, (uint32_t*)pixels, width, height, stride);
}

bool mivo_hal_vector_anim_set_slots(MivoHalVectorAnim* anim, const char* slots_json) {
    cJSON* overrides = cJSON_CreateObject();
    if(slots_json) {
        cJSON* request = cJSON_Parse(slots_json);
        bool usable = cJSON_IsObject(request) && request->child != nullptr;
        if(usable) {
            cJSON_Delete(overrides);
            overrides = cJSON_Duplicate(anim->overrides, true);
            cJSON* slot;
            cJSON_ArrayForEach(slot, request) {
                cJSON* copy = cJSON_Duplicate(slot, true);
                if(cJSON_HasObjectItem(overrides, slot->string)) {
                    cJSON_ReplaceItemInObjectCaseSensitive(overrides, slot->string, copy);
                } else {
                    cJSON_AddItemToObject(overrides, slot->string, copy);
                }
            }
        }
        cJSON_Delete(request);
        if(!usable) {
            cJSON_Delete(overrides);
            return false;
        }
    }
    Lottie_Animation* animation = build(anim->document, overrides);
    if(!animation) {
        cJSON_Delete(overrides);
        return false;
    }
    replace_animation(anim, animation, overrides);
    return true;
}
