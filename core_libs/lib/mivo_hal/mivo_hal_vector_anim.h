// Vector animations (Lottie JSON documents): load one, read its size and timing,
// render a frame into an ARGB8888 picture, and override its slots. One
// implementation per target; an animation belongs to one thread (the lottie
// service's), which does all its work in the calling thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoHalVectorAnim MivoHalVectorAnim;

typedef struct {
    uint32_t width;  // pixels
    uint32_t height; // pixels
    uint32_t frame_count;
    // frame_count / the document's frame rate; 0 when either is 0.
    float duration_s;
} MivoHalVectorAnimInfo;

// Parses `length` bytes of `json` (copied). Null when they are not an animation.
MivoHalVectorAnim* mivo_hal_vector_anim_load(const char* json, size_t length);
void mivo_hal_vector_anim_free(MivoHalVectorAnim* anim);
MivoHalVectorAnimInfo mivo_hal_vector_anim_get_info(const MivoHalVectorAnim* anim);

// Renders frame `frame` (below frame_count) scaled to width x height into `pixels`
// (4-byte aligned, `stride` bytes per row): bytes blue, green, red, alpha, with the
// colour premultiplied by alpha.
void mivo_hal_vector_anim_render(
    MivoHalVectorAnim* anim, uint32_t frame, uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);

// Overrides slots: `slots_json` is an object of slot ids, each {"p": <the property's
// value>}, like the document's own "slots". Overrides add up; a later one for the
// same slot replaces the earlier. One that cannot be applied (not such an object, a
// slot the document does not use, a value the animation cannot take) is dropped
// again and false returned; the animation then renders as before. Null drops every
// override.
bool mivo_hal_vector_anim_set_slots(MivoHalVectorAnim* anim, const char* slots_json);

#ifdef __cplusplus
}
#endif
