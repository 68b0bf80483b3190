// Frame animations (".anim"): validates a file, keeps its header and sections, and
// turns it into one RGB888 picture per display frame, reading the stored frames one
// at a time as they are needed. An AnimFile belongs to one thread (the GUI's); its
// file comes through the reader the owner supplies, which maps it onto storage.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The owner's access to files. `file` is whatever open returned.
typedef struct {
    void* (*open)(void* context, const char* path); // null when it cannot be opened
    void (*close)(void* context, void* file);
    bool (*size)(void* context, void* file, uint64_t* size);
    bool (*seek)(void* context, void* file, uint64_t offset);
    // Reads up to `size` bytes; the count read.
    size_t (*read)(void* context, void* file, void* buffer, size_t size);
    void* context;
} AnimFileReader;

typedef enum {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1,
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef enum {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2,               // the range's last display frame is now shown
    AnimFileFrameFlagFinished = 4,           // the range ended without loop or pending switch
    AnimFileFrameFlagLooping = 8,            // the range restarted
    AnimFileFrameFlagSwitchToRequested = 16, // a requested or pending range became active
    AnimFileFrameFlagNoChange = 32,          // the picture did not change
} AnimFileFrameFlag;

typedef struct {
    uint32_t flags; // AnimFileFrameFlag bits
    uint32_t index; // the display frame index before this step
} AnimFileFrameInfo;

typedef struct {
    uint8_t width;
    uint8_t height;
    uint8_t fps;
    uint32_t frame_count; // display frames of the whole animation
    size_t out_buf_size;  // width * height * 3
} AnimFileInfo;

// A stretch of display frames to play.
typedef struct {
    uint32_t start;
    uint32_t end;                    // inclusive
    uint32_t start_offset;           // file offset of the stored frame shown at start
    uint8_t start_duration_override; // display frames that first frame lasts (0: its own)
    uint32_t flags;                  // AnimFilePlayFlag bits
} AnimFileRange;

typedef struct AnimFile AnimFile;

#define ANIM_FILE_HEADER_SIZE 36u
#define ANIM_FILE_FRAME_HEADER_SIZE 4u

// Opens and validates `path`, loads the sections and selects "default" without loop.
// Null (logged "Load error") on any failure. `reader` must outlive the animation.
AnimFile* anim_file_alloc(const AnimFileReader* reader, const char* path);
void anim_file_free(AnimFile* anim);
AnimFileInfo anim_file_info(const AnimFile* anim);
// The caller's RGB888 buffer of out_buf_size bytes, kept until replaced; it holds the
// picture after each frame. Stepping without one is a programming error.
void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer);
// Requests the section named exactly `name` with AnimFilePlayFlag bits; false (and
// nothing changes) when there is no such section.
bool anim_file_set_section(AnimFile* anim, uint32_t flags, const char* name);
// Advances by one display frame; call once per 1/fps second.
AnimFileFrameInfo anim_file_frame(AnimFile* anim);
