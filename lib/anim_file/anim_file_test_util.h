// Test helpers of the ".anim" reader: a file builder that lays out header, sections
// and frames from a description, and an in-memory reader that counts its reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anim_file/anim_file.h"

namespace anim_test {

using Bytes = std::vector<uint8_t>;

// One stored frame. build writes its data unchanged after a 4-byte header: encoding, duration and
// a 16-bit length.
struct Frame {
    uint8_t encoding; // 0 raw, 1 run-length
    uint8_t duration;
    Bytes data;
};

struct Section {
    uint32_t start;
    uint32_t end;
    // build turns this index into a file offset through frame_offset.
    size_t frame;              // index of the stored frame shown at start
    uint8_t duration_override; // 0: the frame's own
    std::string name;
};

struct Layout {
    uint8_t width = 4;
    uint8_t height = 1;
    uint8_t color_format = 0;
    uint8_t fps = 10;
    // Without a value, build writes the length of the longest run-length frame's data, or 0 when
    // there is none.
    std::optional<uint16_t> max_encoded_length; // default: the longest run-length frame
    uint32_t display_frames = 1;
    std::vector<Section> sections;
    std::vector<Frame> frames;
};

inline void put16(Bytes& b, size_t at, uint16_t v) {
    // Little-endian, as put32 and every multi-byte header field.
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

inline uint32_t sections_length(const Layout& layout) {
    uint32_t n = 0;
    // Per entry: 13 fixed bytes (start, end, frame offset, duration override), the name and a
    // zero. "default" takes 21 bytes.
    for(const auto& s : layout.sections) n += 13 + (uint32_t)s.name.size() + 1;
    return n;
}

// File offset of stored frame `index`.
inline uint32_t frame_offset(const Layout& layout, size_t index) {
    uint32_t at = ANIM_FILE_HEADER_SIZE + sections_length(layout);
    // Stops at the end of the frame list, so an index past it yields the offset just after the
    // last frame.
    for(size_t i = 0; i < index && i < layout.frames.size(); i++) at += 4 + (uint32_t)layout.frames[i].data.size();
    return at;
}

inline Bytes build(const Layout& layout) {
    // The layout is a 36-byte header, the sections chunk, then the frames chunk. Bytes 8 and 15
    // stay zero.
    Bytes b(ANIM_FILE_HEADER_SIZE, 0);
    memcpy(b.data(), "bicycle0", 8);
    b[9] = layout.width;
    b[10] = layout.height;
    b[11] = layout.color_format;
    b[12] = layout.fps;
    uint16_t longest = 0;
    for(const auto& f : layout.frames) {
        if(f.encoding == 1 && f.data.size() > longest) longest = (uint16_t)f.data.size();
    }
    // The 16-bit limit on run-length data is stored at header bytes 13 and 14.
    put16(b, 13, layout.max_encoded_length.value_or(longest));
    uint32_t frames_length = 0;
    for(const auto& f : layout.frames) frames_length += 4 + (uint32_t)f.data.size();
    put32(b, 16, sections_length(layout));
    put32(b, 20, frames_length);
    put32(b, 24, (uint32_t)layout.sections.size());
    put32(b, 28, (uint32_t)layout.frames.size());
    // Written as given: it is not derived from the frames' durations, so a layout must keep the
    // two consistent itself.
    put32(b, 32, layout.display_frames);
    for(const auto& s : layout.sections) {
        size_t at = b.size();
        b.resize(at + 13);
        put32(b, at, s.start);
        put32(b, at + 4, s.end);
        put32(b, at + 8, frame_offset(layout, s.frame));
        b[at + 12] = s.duration_override;
        b.insert(b.end(), s.name.begin(), s.name.end());
        b.push_back(0);
    }
    for(const auto& f : layout.frames) {
        size_t at = b.size();
        b.resize(at + 4);
        b[at] = f.encoding;
        b[at + 1] = f.duration;
        put16(b, at + 2, (uint16_t)f.data.size());
        b.insert(b.end(), f.data.begin(), f.data.end());
    }
    return b;
}

// Files in memory by path; counts every open and read.
class MemoryReader {
public:
    MemoryReader() {
        // The context is this object, so the static callbacks reach its files and counters through
        // it.
        reader_ = {open, close, size, seek, read, this};
    }
    const AnimFileReader* reader() const {
        return &reader_;
    }
    void put(const std::string& path, Bytes bytes) {
        // Replaces any file already stored under that path.
        files_[path] = std::move(bytes);
    }
    size_t reads = 0;
    size_t open_files = 0;

private:
    struct Open {
        const Bytes* data;
        uint64_t position;
    };
    static void* open(void* context, const char* path) {
        auto* self = (MemoryReader*)context;
        auto it = self->files_.find(path);
        if(it == self->files_.end()) return nullptr;
        // Only successful opens are counted. Each gets its own position, starting at 0, over the
        // stored bytes.
        self->open_files++;
        return new Open{&it->second, 0};
    }
    static void close(void* context, void* file) {
        ((MemoryReader*)context)->open_files--;
        // Undoes open's count, so open_files returns to 0 when every open was closed.
        delete(Open*)file;
    }
    static bool size(void*, void* file, uint64_t* size) {
        *size = ((Open*)file)->data->size();
        return true;
    }
    static bool seek(void*, void* file, uint64_t offset) {
        auto* f = (Open*)file;
        // Seeking exactly to the end is allowed; reads from there return 0.
        if(offset > f->data->size()) return false;
        f->position = offset;
        return true;
    }
    static size_t read(void* context, void* file, void* buffer, size_t size) {
        auto* f = (Open*)file;
        ((MemoryReader*)context)->reads++;
        // Clamps the copy to the bytes left after the position.
        size_t n = std::min<size_t>(size, f->data->size() - f->position);
        memcpy(buffer, f->data->data() + f->position, n);
        f->position += n;
        return n;
    }
    AnimFileReader reader_;
    std::map<std::string, Bytes> files_;
};

} // namespace anim_test
