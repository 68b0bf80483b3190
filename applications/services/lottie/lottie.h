// Lottie service: renders vector animations (Lottie JSON files on storage) into
// ARGB8888 pictures for the GUI. Thread "LottieSrv" does all the work, one request
// at a time; any other thread may call the functions below, each of which waits for
// the service's answer (false when it does not come within a bound). A task's frame
// callback runs in the service thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define RECORD_LOTTIE "lottie"

typedef struct Lottie Lottie;
typedef struct LottieTask LottieTask;

typedef struct {
    uint32_t width;  // pixels
    uint32_t height; // pixels
    uint32_t frame_count;
    float duration_s;
    float fps; // frame_count / duration_s
} LottieInfo;

// A new picture: width * height pixels of blue, green, red, alpha (premultiplied),
// valid only during the call; the owner copies it into its canvas. `frame` is the
// frame shown.
typedef void (*LottieFrameCallback)(
    const uint8_t* argb, uint32_t width, uint32_t height, uint32_t frame, void* context);

#ifdef __cplusplus
extern "C" {
#endif

// Service entry (thread "LottieSrv", 32 KiB); never returns.
int32_t lottie_srv(void* p);

// Null when the service did not answer.
LottieTask* lottie_task_alloc(Lottie* lottie, LottieFrameCallback callback, void* context);
// Stops the task; no callback of it runs after this returns.
void lottie_task_free(Lottie* lottie, LottieTask* task);
// Loads a Lottie file, replacing the task's animation (and stopping it). False, with
// the previous animation kept, for a file that cannot be read or is no animation,
// and for one without frames or duration.
bool lottie_task_set_src(Lottie* lottie, LottieTask* task, const char* path);
// Overrides slots of the animation with a JSON object of slot ids, each {"p": value}.
// False, with the override dropped and the picture unchanged, when it cannot apply.
bool lottie_task_override_slot(Lottie* lottie, LottieTask* task, const char* slot_json);
// False while the task has no animation.
bool lottie_task_get_info(Lottie* lottie, LottieTask* task, LottieInfo* info);
// Plays from the current position: every 1000 / fps ms the position moves on by the
// elapsed time times fps, wrapping at the last frame, and the rounded frame is
// rendered and handed to the callback. False while the task has no animation.
bool lottie_task_start(Lottie* lottie, LottieTask* task);

#ifdef __cplusplus
}
#endif
