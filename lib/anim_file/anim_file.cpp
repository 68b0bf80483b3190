// The ".anim" reader. Everything in the file is outside input: each length is bounded
// by the file size (in 64 bits, so no sum can wrap), each section must point into the
// frames chunk, and each stored frame is checked before its data is read. A frame
// that fails leaves the previous picture in the caller's buffer: data is read and
// decoded into the library's own buffers and copied out only once it is whole.
#include "anim_file/anim_file.h"

#include <string.h>

#include "anim_file/anim_rle.h"
#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/log.h"

#define TAG "AnimFile"

namespace {

constexpr char kSignature[8] = {'b', 'i', 'c', 'y', 'c', 'l', 'e', '0'};
constexpr uint8_t kColorRgb888 = 0;
constexpr uint8_t kColorGray4 = 1;
constexpr uint8_t kEncodingRaw = 0;
constexpr uint8_t kEncodingRle = 1;
constexpr size_t kSectionFixedSize = 13; // start, end, frame_offs, duration_override
constexpr size_t kSectionMinSize = kSectionFixedSize + 1;
// Only the header, the sections and one frame are held in memory; a sections chunk
// above this is no animation this device would ship.
constexpr uint64_t kMaxSectionsChunk = 64u * 1024u;
constexpr uint32_t kNoFrame = UINT32_MAX;

struct Section {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    uint8_t duration_override;
    const char* name; // inside the sections chunk
};

struct FrameHeader {
    uint8_t encoding;
    uint8_t duration;
    uint16_t encoded_length;
};

uint16_t rd16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

} // namespace

struct AnimFile {
    const AnimFileReader* reader;
    void* file;
    AnimFileInfo info;
    uint8_t color_format;
    uint16_t max_encoded_length;
    uint32_t frames_start; // file offset of the frames chunk
    uint64_t file_size;

    uint8_t* sections_chunk;
    Section* sections;
    uint32_t section_count;

    uint8_t* out;     // the caller's
    uint8_t* packed;  // one packed frame
    uint8_t* encoded; // one run-length frame, max_encoded_length bytes
    size_t packed_size;

    // Sequencer. `offset` is the stored frame to show; `loaded` the one whose picture
    // was last decoded (kNoFrame after a failure, so the next step retries it).
    uint32_t offset;
    uint32_t loaded;
    FrameHeader loaded_header;
    uint32_t index;     // display frame shown by the last step
    uint32_t remaining; // display frames the shown stored frame lasts after this one
    uint32_t raised;    // flags waiting for the next step
    bool own_duration;  // the frame being loaded lasts its own duration (no override)
    bool fresh;         // the next step shows the active range's start
    bool stopped;

    AnimFileRange active;
    AnimFileRange pending;
    bool has_pending;
};

static bool read_at(AnimFile* anim, uint64_t offset, void* buffer, size_t size) {
    const AnimFileReader* r = anim->reader;
    if(!r->seek(r->context, anim->file, offset)) return false;
    return r->read(r->context, anim->file, buffer, size) == size;
}

static bool parse_sections(AnimFile* anim, uint32_t count, uint32_t length, uint32_t display_frames) {
    const uint8_t* chunk = anim->sections_chunk;
    // The last byte ends the last name, so every name below is terminated.
    if(chunk[length - 1] != 0) return false;
    anim->sections = (Section*)mivo_calloc(count, sizeof(Section));
    uint32_t pos = 0;
    uint32_t parsed = 0;
    while(length - pos >= kSectionMinSize && parsed < count) {
        Section* s = &anim->sections[parsed];
        s->start = rd32(chunk + pos);
        s->end = rd32(chunk + pos + 4);
        s->frame_offs = rd32(chunk + pos + 8);
        s->duration_override = chunk[pos + 12];
        s->name = (const char*)chunk + pos + kSectionFixedSize;
        pos += (uint32_t)(kSectionFixedSize + strlen(s->name) + 1);
        if(s->start > s->end || s->end >= display_frames) return false;
        if(s->frame_offs < anim->frames_start ||
            (uint64_t)s->frame_offs + ANIM_FILE_FRAME_HEADER_SIZE > anim->file_size)
            return false;
        parsed++;
    }
    if(parsed != count) return false;
    anim->section_count = count;
    const Section& first = anim->sections[0];
    return strcmp(first.name, "default") == 0 && first.start == 0 && first.end == display_frames - 1 &&
           first.frame_offs == anim->frames_start;
}

static bool open_and_validate(AnimFile* anim, const char* path) {
    const AnimFileReader* r = anim->reader;
    anim->file = r->open(r->context, path);
    if(!anim->file) return false;
    uint8_t h[ANIM_FILE_HEADER_SIZE];
    if(!r->size(r->context, anim->file, &anim->file_size) || anim->file_size < ANIM_FILE_HEADER_SIZE) return false;
    if(!read_at(anim, 0, h, sizeof(h))) return false;
    uint8_t width = h[9], height = h[10], color_format = h[11], fps = h[12];
    uint32_t sections_length = rd32(h + 16);
    uint32_t frames_length = rd32(h + 20);
    uint32_t section_count = rd32(h + 24);
    uint32_t display_frames = rd32(h + 32);
    if(memcmp(h, kSignature, sizeof(kSignature)) != 0 || h[8] != 0) return false;
    if(color_format != kColorRgb888 && color_format != kColorGray4) return false;
    if(width == 0 || height == 0 || fps == 0) return false;
    if(color_format == kColorGray4 && width % 2 != 0) return false;
    if(section_count == 0 || display_frames == 0) return false;
    if((uint64_t)ANIM_FILE_HEADER_SIZE + sections_length + frames_length != anim->file_size) return false;
    if(sections_length < kSectionMinSize || sections_length > kMaxSectionsChunk) return false;
    if(frames_length < ANIM_FILE_FRAME_HEADER_SIZE) return false;

    anim->color_format = color_format;
    anim->max_encoded_length = rd16(h + 13);
    anim->frames_start = ANIM_FILE_HEADER_SIZE + sections_length;
    anim->info.width = width;
    anim->info.height = height;
    anim->info.fps = fps;
    anim->info.frame_count = display_frames;
    anim->info.out_buf_size = (size_t)width * height * 3;
    anim->packed_size = color_format == kColorGray4 ? (size_t)width * height / 2 : anim->info.out_buf_size;

    anim->sections_chunk = (uint8_t*)mivo_malloc(sections_length);
    if(!read_at(anim, ANIM_FILE_HEADER_SIZE, anim->sections_chunk, sections_length)) return false;
    if(!parse_sections(anim, section_count, sections_length, display_frames)) return false;

    anim->packed = (uint8_t*)mivo_malloc(anim->packed_size);
    if(anim->max_encoded_length) anim->encoded = (uint8_t*)mivo_malloc(anim->max_encoded_length);
    return true;
}

void anim_file_free(AnimFile* anim) {
    if(!anim) return;
    if(anim->file) anim->reader->close(anim->reader->context, anim->file);
    mivo_free(anim->sections_chunk);
    mivo_free(anim->sections);
    mivo_free(anim->packed);
    mivo_free(anim->encoded);
    mivo_free(anim);
}

static void request_range(AnimFile* anim, const AnimFileRange* range) {
    bool mid_range = !anim->stopped && (anim->fresh || anim->index != anim->active.end);
    if((range->flags & AnimFilePlayFlagFinishCurrent) && mid_range) {
        anim->pending = *range;
        anim->has_pending = true;
        return;
    }
    anim->active = *range;
    anim->has_pending = false;
    anim->fresh = true;
    anim->stopped = false;
    anim->raised |= AnimFileFrameFlagSwitchToRequested;
}

static AnimFileRange section_range(const Section* s, uint32_t flags) {
    AnimFileRange range = {s->start, s->end, s->frame_offs, s->duration_override, flags};
    return range;
}

AnimFile* anim_file_alloc(const AnimFileReader* reader, const char* path) {
    AnimFile* anim = (AnimFile*)mivo_calloc(1, sizeof(AnimFile));
    anim->reader = reader;
    anim->loaded = kNoFrame;
    if(!open_and_validate(anim, path)) {
        MIVO_LOG_E(TAG, "Load error");
        anim_file_free(anim);
        return nullptr;
    }
    AnimFileRange range = section_range(&anim->sections[0], AnimFilePlayFlagNone);
    request_range(anim, &range);
    return anim;
}

AnimFileInfo anim_file_info(const AnimFile* anim) {
    return anim->info;
}

void anim_file_set_out_buf(AnimFile* anim, uint8_t* buffer) {
    anim->out = buffer;
}

bool anim_file_set_section(AnimFile* anim, uint32_t flags, const char* name) {
    for(uint32_t i = 0; i < anim->section_count; i++) {
        if(strcmp(anim->sections[i].name, name) == 0) {
            AnimFileRange range = section_range(&anim->sections[i], flags);
            request_range(anim, &range);
            return true;
        }
    }
    return false;
}

static void unpack(AnimFile* anim) {
    if(anim->color_format == kColorRgb888) {
        memcpy(anim->out, anim->packed, anim->packed_size);
        return;
    }
    // Gray4: the left pixel in the upper four bits; a value v shows as v * 16.
    uint8_t* out = anim->out;
    for(size_t i = 0; i < anim->packed_size; i++) {
        uint8_t left = anim->packed[i] & 0xF0;
        uint8_t right = (uint8_t)(anim->packed[i] << 4);
        memset(out, left, 3);
        memset(out + 3, right, 3);
        out += 6;
    }
}

// Reads, checks and decodes the stored frame at `offset` into the caller's buffer.
static bool load_frame(AnimFile* anim) {
    anim->loaded = kNoFrame;
    uint8_t h[ANIM_FILE_FRAME_HEADER_SIZE];
    uint64_t data_at = (uint64_t)anim->offset + ANIM_FILE_FRAME_HEADER_SIZE;
    if(anim->offset < anim->frames_start || data_at > anim->file_size) return false;
    if(!read_at(anim, anim->offset, h, sizeof(h))) return false;
    FrameHeader fh = {h[0], h[1], rd16(h + 2)};
    if(fh.duration == 0 || data_at + fh.encoded_length > anim->file_size) return false;
    if(fh.encoding == kEncodingRaw) {
        if(fh.encoded_length != anim->packed_size) return false;
        if(anim->reader->read(anim->reader->context, anim->file, anim->packed, fh.encoded_length) != fh.encoded_length)
            return false;
    } else if(fh.encoding == kEncodingRle) {
        if(fh.encoded_length > anim->max_encoded_length) return false;
        if(anim->reader->read(anim->reader->context, anim->file, anim->encoded, fh.encoded_length) != fh.encoded_length)
            return false;
        size_t block = anim->color_format == kColorGray4 ? 1 : 3;
        size_t written = 0;
        if(!anim_rle_decode(anim->encoded, fh.encoded_length, block, anim->packed, anim->packed_size, &written) ||
            written != anim->packed_size)
            return false;
    } else {
        return false;
    }
    unpack(anim);
    anim->loaded = anim->offset;
    anim->loaded_header = fh;
    return true;
}

// The first step of a range: its start frame, lasting the override if one is set.
static void enter_range(AnimFile* anim) {
    anim->fresh = false;
    anim->index = anim->active.start;
    anim->offset = anim->active.start_offset;
    anim->remaining = anim->active.start_duration_override;
    anim->own_duration = anim->remaining == 0;
}

// Called when the step after the range's last display frame is due.
static uint32_t end_of_range(AnimFile* anim) {
    if(anim->has_pending) {
        anim->active = anim->pending;
        anim->has_pending = false;
        enter_range(anim);
        return AnimFileFrameFlagSwitchToRequested;
    }
    if(anim->active.flags & AnimFilePlayFlagLoop) {
        enter_range(anim);
        return AnimFileFrameFlagLooping;
    }
    anim->stopped = true;
    anim->remaining = 0;
    return AnimFileFrameFlagFinished;
}

AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    mivo_check(anim->out != nullptr);
    AnimFileFrameInfo info = {anim->raised, anim->index};
    anim->raised = 0;
    if(anim->stopped) {
        info.flags |= AnimFileFrameFlagNoChange;
        return info;
    }
    if(anim->offset != anim->loaded && !anim->fresh) {
        // A frame that failed earlier is tried again before anything moves on.
    } else if(anim->fresh) {
        enter_range(anim);
    } else if(anim->index == anim->active.end) {
        info.flags |= end_of_range(anim);
        if(anim->stopped) return info;
    } else {
        anim->index++;
        if(anim->remaining > 0) {
            anim->remaining--;
            info.flags |= AnimFileFrameFlagNoChange;
            if(anim->index == anim->active.end) info.flags |= AnimFileFrameFlagLast;
            return info;
        }
        anim->offset = anim->loaded + ANIM_FILE_FRAME_HEADER_SIZE + anim->loaded_header.encoded_length;
        anim->own_duration = true;
    }
    if(anim->offset == anim->loaded) {
        // Restarting on the frame already shown (a range of one stored frame).
        info.flags |= AnimFileFrameFlagNoChange;
    } else if(!load_frame(anim)) {
        MIVO_LOG_E(TAG, "Load error");
        info.flags |= AnimFileFrameFlagError;
        return info;
    }
    if(anim->own_duration) anim->remaining = anim->loaded_header.duration;
    anim->own_duration = false;
    // `remaining` counts the display frames after this one.
    if(anim->remaining > 0) anim->remaining--;
    if(anim->index == anim->active.end) info.flags |= AnimFileFrameFlagLast;
    return info;
}
