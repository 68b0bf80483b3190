// The ".anim" reader: refusals of malformed headers, sections and frames (tables),
// playback through sections with loop, pending and immediate switches, durations
// read once, and Gray4 unpacking. Files are built in memory and served by a reader
// that counts its reads.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "anim_file/anim_file_test_util.h"
#include "anim_file/anim_rle.h"
#include "test_support/log_capture.h"

namespace {

using anim_test::build;
using anim_test::Bytes;
using anim_test::Frame;
using anim_test::Layout;
using anim_test::MemoryReader;
using anim_test::put16;
using anim_test::put32;

// Encoding byte values that build writes into each stored frame's header, matching
// Frame::encoding: 0 raw, 1 run-length.
constexpr uint8_t kRaw = 0;
constexpr uint8_t kRle = 1;
// Short names for the AnimFileFrameFlag bits, so the tables of expected steps fit on one line
// each.
constexpr uint32_t kSwitch = AnimFileFrameFlagSwitchToRequested;
constexpr uint32_t kLast = AnimFileFrameFlagLast;
constexpr uint32_t kLooping = AnimFileFrameFlagLooping;
constexpr uint32_t kFinished = AnimFileFrameFlagFinished;
constexpr uint32_t kNoChange = AnimFileFrameFlagNoChange;
constexpr uint32_t kError = AnimFileFrameFlagError;

// A 4x1 RGB888 frame of one value.
Bytes solid(uint8_t v) {
    // Twelve bytes are the default Layout's 4x1 pixels at three bytes each.
    return Bytes(12, v);
}

// Frame k shows 0x10 * (k + 1), each lasting `durations[k]`.
std::vector<Frame> raw_frames(std::initializer_list<uint8_t> durations) {
    std::vector<Frame> frames;
    // k starts at 1, so the frames show 0x10, 0x20, 0x30 and so on, and no frame matches the
    // zeroed output buffer.
    uint8_t k = 1;
    for(uint8_t d : durations) frames.push_back({kRaw, d, solid((uint8_t)(0x10 * k++))});
    return frames;
}

// Four display frames of four stored frames; "loop" spans 1..2, "end" is frame 3.
Layout four_frames() {
    // Every duration is 1, so each display index equals its stored frame index. "default" covers
    // 0..3 from stored frame 0, which the refusal cases below rely on. "loop" starts at stored
    // frame 1 and "end" at stored frame 3.
    Layout s;
    s.display_frames = 4;
    s.frames = raw_frames({1, 1, 1, 1});
    s.sections = {{0, 3, 0, 0, "default"}, {1, 2, 1, 0, "loop"}, {3, 3, 3, 0, "end"}};
    return s;
}

// A step reduced to its flags and the first output byte; the frames are solid, so that one byte
// tells which picture is shown.
struct Step {
    uint32_t flags;
    uint8_t px;
    bool operator==(const Step& o) const {
        return flags == o.flags && px == o.px;
    }
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "{flags " << s.flags << ", px 0x" << std::hex << (int)s.px << std::dec << "}";
}

class Player {
public:
    // The output buffer is sized and handed over only when loading succeeded. A failed load leaves
    // anim null and out empty.
    explicit Player(const Bytes& file) {
        reader.put("/a.anim", file);
        // The MemoryReader is a member declared before anim, so the reader outlives the animation,
        // as anim_file_alloc requires.
        anim = anim_file_alloc(reader.reader(), "/a.anim");
        if(anim) {
            out.assign(anim_file_info(anim).out_buf_size, 0);
            anim_file_set_out_buf(anim, out.data());
        }
    }
    ~Player() {
        anim_file_free(anim);
    }
    Step step() {
        last = anim_file_frame(anim);
        // out[0] is read only when a buffer exists; otherwise 0 is reported.
        return {last.flags, out.empty() ? (uint8_t)0 : out[0]};
    }
    std::vector<Step> steps(int n) {
        std::vector<Step> v;
        for(int i = 0; i < n; i++) v.push_back(step());
        return v;
    }
    MemoryReader reader;
    AnimFile* anim = nullptr;
    Bytes out;
    AnimFileFrameInfo last = {};
};

// Offset of the n-th section entry's frame_offs field.
size_t section_offs_field(const Layout& s, size_t n) {
    // Each entry has 13 fixed bytes plus the name and its terminating zero; frame_offs sits 8
    // bytes in. For n = 1 with "default" first: 36 + 13 + 7 + 1 = 57, and the field is at 65.
    size_t at = ANIM_FILE_HEADER_SIZE;
    for(size_t i = 0; i < n; i++) at += 13 + s.sections[i].name.size() + 1;
    return at + 8;
}

} // namespace

// Each case edits either the layout before build or the bytes after it. The byte edits hit header
// offsets as build lays them out: 7 is the signature's last byte, 8 flags, 9 width, 10 height, 11
// colour format, 12 fps, 16 and 20 the chunk lengths, 24 the section count, 32 the display frame
// count.
TEST(AnimFile, MalformedHeadersAndSectionsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Layout&)> edit_layout;
        std::function<void(Bytes&, const Layout&)> edit_bytes;
    };
    auto none = [](Layout&) {};
    auto no_bytes = [](Bytes&, const Layout&) {};
    const Case cases[] = {
        {"signature", none, [](Bytes& b, const Layout&) { b[7] = '1'; }},
        {"flags not 0", none, [](Bytes& b, const Layout&) { b[8] = 1; }},
        {"colour format 2", none, [](Bytes& b, const Layout&) { b[11] = 2; }},
        {"width 0", none, [](Bytes& b, const Layout&) { b[9] = 0; }},
        {"height 0", none, [](Bytes& b, const Layout&) { b[10] = 0; }},
        {"fps 0", none, [](Bytes& b, const Layout&) { b[12] = 0; }},
        {"Gray4 with an odd width",
            [](Layout& s) {
                // Gray4 stores two pixels per byte, as the 2x1 frame of one byte further down
                // shows, so a width of 3 cannot be laid out and must be refused.
                s.color_format = 1;
                s.width = 3;
                s.height = 2;
            },
            no_bytes},
        {"section count 0", none, [](Bytes& b, const Layout&) { put32(b, 24, 0); }},
        {"display frame count 0", none, [](Bytes& b, const Layout&) { put32(b, 32, 0); }},
        {"one byte longer", none, [](Bytes& b, const Layout&) { b.push_back(0); }},
        {"one byte shorter", none, [](Bytes& b, const Layout&) { b.pop_back(); }},
        {"chunk lengths whose 32-bit sum wraps", none,
            [](Bytes& b, const Layout&) {
                // Only the low 16 bits of each length are read, which suffices for this small
                // file. The new pair sums to sections + frames + 1 + 0xFFFFFFFF, which wraps in 32
                // bits back to the true total. A check that adds in 32 bits would therefore pass,
                // and the file must still be refused.
                uint32_t sections = b[16] | b[17] << 8, frames = b[20] | b[21] << 8;
                put32(b, 16, sections + frames + 1);
                put32(b, 20, 0xFFFFFFFFu);
            }},
        {"sections chunk not ending in 0", none,
            [](Bytes& b, const Layout& s) { b[ANIM_FILE_HEADER_SIZE + anim_test::sections_length(s) - 1] = 'x'; }},
        {"first section not default", [](Layout& s) { std::swap(s.sections[0], s.sections[1]); }, no_bytes},
        {"default ends early", [](Layout& s) { s.sections[0].end = 2; }, no_bytes},
        {"default starts late", [](Layout& s) { s.sections[0].start = 1; }, no_bytes},
        {"default not at the first frame", [](Layout& s) { s.sections[0].frame = 1; }, no_bytes},
        {"section ends past the animation", [](Layout& s) { s.sections[1].end = 4; }, no_bytes},
        {"section starts after its end",
            [](Layout& s) {
                s.sections[1].start = 2;
                s.sections[1].end = 1;
            },
            no_bytes},
        {"section frame inside the sections chunk", none,
            [](Bytes& b, const Layout& s) { put32(b, section_offs_field(s, 1), ANIM_FILE_HEADER_SIZE + 2); }},
        {"section frame past the file", none,
            [](Bytes& b, const Layout& s) { put32(b, section_offs_field(s, 2), (uint32_t)b.size() - 2); }},
        {"fewer sections than counted", none, [](Bytes& b, const Layout&) { put32(b, 24, 4); }},
    };
    {
        // Proves the base layout loads, so that each refusal below comes from its own edit.
        Player good(build(four_frames()));
        ASSERT_NE(good.anim, nullptr) << "the unedited file must load";
    }
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout = four_frames();
        c.edit_layout(layout);
        Bytes file = build(layout);
        c.edit_bytes(file, layout);
        // The capture starts just before the load, so it holds that load's log.
        test::LogCapture log;
        Player p(file);
        EXPECT_EQ(p.anim, nullptr);
        EXPECT_TRUE(log.contains("AnimFile") && log.contains("Load error")) << log.text();
        // Zero open files means every refusal path closed what it opened.
        EXPECT_EQ(p.reader.open_files, 0u);
    }
    test::LogCapture log;
    MemoryReader empty;
    // The path is not stored in the reader, so open returns null.
    EXPECT_EQ(anim_file_alloc(empty.reader(), "/missing.anim"), nullptr);
    EXPECT_TRUE(log.contains("Load error"));
}

// Stored frame 1 is malformed in each case. The first step shows frame 0 and reports the initial
// "default" selection as a switch. The second step fails.
TEST(AnimFile, MalformedFramesReturnErrorAndKeepThePicture) {
    struct Case {
        const char* name;
        Frame second;
        std::optional<uint16_t> max_encoded_length;
        std::function<void(Bytes&, const Layout&)> edit_bytes;
    };
    auto no_bytes = [](Bytes&, const Layout&) {};
    const Case cases[] = {
        {"raw, duration 0", {kRaw, 0, solid(0x22)}, {}, no_bytes},
        {"run-length, duration 0", {kRle, 0, {0x04, 0x22, 0x22, 0x22}}, {}, no_bytes},
        {"unknown encoding", {2, 1, solid(0x22)}, {}, no_bytes},
        {"raw, one byte short", {kRaw, 1, Bytes(11, 0x22)}, {}, no_bytes},
        {"raw, one byte long", {kRaw, 1, Bytes(13, 0x22)}, {}, no_bytes},
        {"run-length above max_encoded_length", {kRle, 1, {0x04, 0x22, 0x22, 0x22}}, 3, no_bytes},
        {"run-length decoding short", {kRle, 1, {0x03, 0x22, 0x22, 0x22}}, {}, no_bytes},
        {"run-length writing past the frame", {kRle, 1, {0x05, 0x22, 0x22, 0x22}}, {}, no_bytes},
        {"run-length packet cut short", {kRle, 1, {0x84, 0x22, 0x22, 0x22}}, {}, no_bytes},
        {"data past the end of the file", {kRaw, 1, solid(0x22)}, {},
            [](Bytes& b, const Layout& s) { put16(b, anim_test::frame_offset(s, 1) + 2, 200); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        layout.display_frames = 2;
        layout.frames = {{kRaw, 1, solid(0x11)}, c.second};
        layout.max_encoded_length = c.max_encoded_length;
        layout.sections = {{0, 1, 0, 0, "default"}};
        Bytes file = build(layout);
        c.edit_bytes(file, layout);
        Player p(file);
        ASSERT_NE(p.anim, nullptr);
        EXPECT_EQ(p.step(), (Step{kSwitch, 0x11}));
        // The capture starts after the good step, so only the failing step's log is checked.
        test::LogCapture log;
        EXPECT_EQ(p.step().flags & kError, kError);
        EXPECT_EQ(p.out, solid(0x11)) << "the previous picture stays";
        EXPECT_TRUE(log.contains("Load error"));
        // The failing frame is tried again; playback does not run past it.
        EXPECT_EQ(p.step().flags & kError, kError);
        // last.index is the display frame before the step. It still reads 1 on the retry, so the
        // failing display frame is not passed.
        EXPECT_EQ(p.last.index, 1u);
    }
}

TEST(AnimFile, RunLengthAndGrayFourFramesDecodeToRgb) {
    // Gray4: the left pixel is the high nibble, a value v shows as v * 16.
    Layout gray;
    gray.width = 2;
    gray.height = 1;
    gray.color_format = 1;
    gray.frames = {{kRaw, 1, {0xA5}}};
    gray.sections = {{0, 0, 0, 0, "default"}};
    Player g(build(gray));
    ASSERT_NE(g.anim, nullptr);
    g.step();
    // 0xA5 gives a left pixel of 0xA, shown as 0xA0, and a right pixel of 0x5, shown as 0x50, each
    // copied to all three channels.
    EXPECT_EQ(g.out, (Bytes{0xA0, 0xA0, 0xA0, 0x50, 0x50, 0x50}));

    // Run-length Gray4 (one-byte blocks) and RGB888 (three-byte blocks) frames, made
    // by the encoder, decode to the same picture as their raw form.
    Layout rle;
    rle.width = 4;
    rle.height = 2;
    rle.display_frames = 2;
    Bytes rgb = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 8, 7, 6, 5, 4, 1, 2, 3, 1, 2, 3};
    Bytes encoded(anim_rle_encode_bound(rgb.size(), 3));
    size_t length = 0;
    ASSERT_TRUE(anim_rle_encode(rgb.data(), rgb.size(), 3, encoded.data(), encoded.size(), &length));
    encoded.resize(length);
    rle.frames = {{kRle, 1, encoded}, {kRaw, 1, rgb}};
    rle.sections = {{0, 1, 0, 0, "default"}};
    Player r(build(rle));
    ASSERT_NE(r.anim, nullptr);
    r.step();
    EXPECT_EQ(r.out, rgb);
    // The buffer is cleared so that the raw second frame must rewrite every byte to match again.
    std::fill(r.out.begin(), r.out.end(), 0);
    r.step();
    EXPECT_EQ(r.out, rgb);

    gray.width = 4;
    gray.height = 2;
    // Eight Gray4 pixels need four bytes. 0x02, 0xF0 repeats 0xF0 twice and 0x82 copies 0x12, 0x34
    // literally, giving F0 F0 12 34. Its nibbles F, 0, F, 0, 1, 2, 3, 4 become 0xF0, 0, 0xF0, 0,
    // 0x10 .. 0x40.
    gray.frames = {{kRle, 1, {0x02, 0xF0, 0x82, 0x12, 0x34}}};
    Player gr(build(gray));
    ASSERT_NE(gr.anim, nullptr);
    gr.step();
    EXPECT_EQ(gr.out, (Bytes{0xF0, 0xF0, 0xF0, 0, 0, 0, 0xF0, 0xF0, 0xF0, 0, 0, 0, 0x10, 0x10, 0x10, 0x20, 0x20, 0x20,
                          0x30, 0x30, 0x30, 0x40, 0x40, 0x40}));
}

// Stored frame 0 lasts 3 display frames and frame 1 lasts 1, so together they fill the 4 display
// frames. "short" covers 0..2 but cuts frame 0 to 2 display frames, so frame 1 then shows at
// display frame 2.
TEST(AnimFile, FrameLastingThreeDisplayFramesIsReadOnce) {
    Layout s;
    s.fps = 10;
    s.display_frames = 4;
    s.frames = raw_frames({3, 1});
    s.sections = {{0, 3, 0, 0, "default"}, {0, 2, 0, 2, "short"}};
    Player p(build(s));
    ASSERT_NE(p.anim, nullptr);
    AnimFileInfo info = anim_file_info(p.anim);
    EXPECT_EQ(info.fps, 10);
    EXPECT_EQ(info.frame_count, 4u);
    EXPECT_EQ(info.out_buf_size, 12u);
    p.step();
    // The count is taken after the first frame's read, so the next two steps must add no reads.
    size_t reads = p.reader.reads;
    // At 10 fps three display frames are 300 ms of the same picture.
    EXPECT_EQ(p.steps(2), (std::vector<Step>{{kNoChange, 0x10}, {kNoChange, 0x10}}));
    EXPECT_EQ(p.reader.reads, reads) << "a lasting frame is not read again";
    EXPECT_EQ(p.step(), (Step{kLast, 0x20}));
    // Without loop the step after the last finishes, and nothing changes after that.
    EXPECT_EQ(p.steps(3), (std::vector<Step>{{kFinished, 0x20}, {kNoChange, 0x20}, {kNoChange, 0x20}}));

    // A section's duration override shortens the first frame within the section; the
    // restart on the frame already shown reads nothing.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "short"));
    // With the override, 0x10 lasts two steps. 0x20 comes as the last frame on the third step, and
    // the loop goes back to 0x10.
    EXPECT_EQ(p.steps(4), (std::vector<Step>{{kSwitch, 0x10}, {kNoChange, 0x10}, {kLast, 0x20}, {kLooping, 0x10}}));
    reads = p.reader.reads;
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "short"));
    // The request arrives while "short"'s first frame is already shown, so the switch keeps the
    // picture and reports NoChange with it.
    EXPECT_EQ(p.step(), (Step{kSwitch | kNoChange, 0x10}));
    EXPECT_EQ(p.reader.reads, reads);
}

TEST(AnimFile, SectionsSwitchAtOnceOrAfterTheirLastFrame) {
    struct Request {
        int after_step; // made after this many steps of the scenario
        uint32_t flags;
        const char* name;
    };
    struct Case {
        const char* name;
        std::vector<Request> requests;
        std::vector<Step> want;
    };
    // "loop" covers 1..2 (0x20, 0x30) and "end" covers 3 (0x40), so a switch into "end" is at once
    // its last frame.
    const uint32_t loop = AnimFilePlayFlagLoop, finish = AnimFilePlayFlagFinishCurrent;
    const Case cases[] = {
        {"default plays once and finishes", {},
            {{kSwitch, 0x10}, {0, 0x20}, {0, 0x30}, {kLast, 0x40}, {kFinished, 0x40}, {kNoChange, 0x40}}},
        {"a looping section restarts", {{0, loop, "loop"}},
            {{kSwitch, 0x20}, {kLast, 0x30}, {kLooping, 0x20}, {kLast, 0x30}, {kLooping, 0x20}}},
        // The request made in the middle of the loop waits for its last frame; the
        // switch shows on the first frame of the new section.
        {"finish-current waits for the end of the loop", {{0, loop, "loop"}, {3, finish, "end"}},
            {{kSwitch, 0x20}, {kLast, 0x30}, {kLooping, 0x20}, {kLast, 0x30}, {kSwitch | kLast, 0x40},
                {kFinished, 0x40}}},
        {"a newer pending request replaces the older",
            {{0, loop, "loop"}, {1, finish, "end"}, {1, finish | loop, "default"}},
            {{kSwitch, 0x20}, {kLast, 0x30}, {kSwitch, 0x10}, {0, 0x20}, {0, 0x30}, {kLast, 0x40}, {kLooping, 0x10}}},
        {"an immediate request drops the pending one", {{0, loop, "loop"}, {1, finish, "end"}, {1, loop, "default"}},
            {{kSwitch, 0x20}, {kSwitch, 0x10}, {0, 0x20}, {0, 0x30}, {kLast, 0x40}, {kLooping, 0x10}}},
        {"without finish-current the switch is immediate", {{0, loop, "loop"}, {1, AnimFilePlayFlagNone, "end"}},
            {{kSwitch, 0x20}, {kSwitch | kLast, 0x40}, {kFinished, 0x40}}},
        {"finish-current at the last frame switches next", {{0, loop, "loop"}, {2, finish, "end"}},
            {{kSwitch, 0x20}, {kLast, 0x30}, {kSwitch | kLast, 0x40}, {kFinished, 0x40}}},
        {"a finished animation starts again on request", {{5, AnimFilePlayFlagNone, "loop"}},
            {{kSwitch, 0x10}, {0, 0x20}, {0, 0x30}, {kLast, 0x40}, {kFinished, 0x40}, {kSwitch, 0x20}, {kLast, 0x30},
                {kFinished, 0x30}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(build(four_frames()));
        ASSERT_NE(p.anim, nullptr);
        std::vector<Step> got;
        // The loop runs one pass past the expected steps, so requests dated after the final step
        // are still made and checked for success.
        for(int i = 0; i <= (int)c.want.size(); i++) {
            for(const Request& r : c.requests) {
                // Requests sharing a step are made in table order. In "a newer pending request
                // replaces the older", "default" is asked for after "end", and after 0x30 the
                // playback goes to "default", not "end".
                if(r.after_step == i) {
                    ASSERT_TRUE(anim_file_set_section(p.anim, r.flags, r.name));
                }
            }
            if(i < (int)c.want.size()) got.push_back(p.step());
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(AnimFile, UnknownSectionChangesNothingAndIndexesFollowTheDisplay) {
    // This player only steps, as the reference that the rejected requests must not disturb.
    Player plain(build(four_frames()));
    Player asked(build(four_frames()));
    ASSERT_NE(asked.anim, nullptr);
    std::vector<uint32_t> indexes;
    for(int i = 0; i < 6; i++) {
        // Names match exactly, so neither the case difference in "Loop" nor the prefix "loo"
        // selects "loop".
        EXPECT_FALSE(anim_file_set_section(asked.anim, AnimFilePlayFlagLoop, "Loop"));
        EXPECT_FALSE(anim_file_set_section(asked.anim, AnimFilePlayFlagNone, "loo"));
        EXPECT_EQ(asked.step(), plain.step()) << "step " << i;
        indexes.push_back(asked.last.index);
    }
    // Each step reports the display frame shown before it.
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 0, 1, 2, 3, 3}));
}
