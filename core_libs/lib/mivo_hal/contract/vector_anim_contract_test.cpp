// Contract of vector animations (mivo_hal_vector_anim.h), written against the seam
// only: size and timing, refusal of what is not an animation, the picture's byte
// order, and slots: the document's own values, overrides that move and recolour,
// and overrides that cannot be applied, which leave the picture as it was.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "mivo_hal/contract/vector_anim_test_document.h"
#include "mivo_hal/mivo_hal_vector_anim.h"

namespace {

constexpr uint32_t kSide = 8;

class Picture {
public:
    explicit Picture(MivoHalVectorAnim* anim, uint32_t frame = 0) : px_(kSide * kSide) {
        mivo_hal_vector_anim_render(anim, frame, (uint8_t*)px_.data(), kSide, kSide, kSide * 4);
    }
    // The pixel's bytes as blue, green, red, alpha.
    uint32_t bgra(uint32_t x, uint32_t y) const {
        const uint8_t* p = (const uint8_t*)&px_[y * kSide + x];
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    bool lit(uint32_t x, uint32_t y) const {
        return px_[y * kSide + x] != 0;
    }
    // The lit pixels as "x,y " pairs.
    std::string lit_pixels() const {
        std::string s;
        for(uint32_t y = 0; y < kSide; y++) {
            for(uint32_t x = 0; x < kSide; x++) {
                if(lit(x, y)) s += std::to_string(x) + "," + std::to_string(y) + " ";
            }
        }
        return s;
    }
    bool operator==(const Picture& o) const {
        return px_ == o.px_;
    }

private:
    std::vector<uint32_t> px_; // 4-byte aligned rows
};

struct Anim {
    explicit Anim(const std::string& json) : anim(mivo_hal_vector_anim_load(json.data(), json.size())) {}
    ~Anim() {
        mivo_hal_vector_anim_free(anim);
    }
    MivoHalVectorAnim* anim;
};

} // namespace

TEST(VectorAnimContract, SizeTimingAndRefusals) {
    Anim a(vector_anim_test_document(10, 10));
    ASSERT_NE(a.anim, nullptr);
    MivoHalVectorAnimInfo info = mivo_hal_vector_anim_get_info(a.anim);
    EXPECT_EQ(info.width, 8u);
    EXPECT_EQ(info.height, 8u);
    EXPECT_EQ(info.frame_count, 10u);
    EXPECT_FLOAT_EQ(info.duration_s, 1.0f);
    Anim b(vector_anim_test_document(30, 60));
    ASSERT_NE(b.anim, nullptr);
    EXPECT_FLOAT_EQ(mivo_hal_vector_anim_get_info(b.anim).duration_s, 0.5f);
    // A document without frames, or without a frame rate, loads with no duration: its
    // user refuses it rather than divide by it.
    Anim no_frames(vector_anim_test_document(0, 10));
    ASSERT_NE(no_frames.anim, nullptr);
    EXPECT_EQ(mivo_hal_vector_anim_get_info(no_frames.anim).frame_count, 0u);
    EXPECT_EQ(mivo_hal_vector_anim_get_info(no_frames.anim).duration_s, 0.0f);
    Anim no_rate(vector_anim_test_document(10, 0));
    ASSERT_NE(no_rate.anim, nullptr);
    EXPECT_EQ(mivo_hal_vector_anim_get_info(no_rate.anim).duration_s, 0.0f);

    for(const char* text : {"", "{", "[1,2]", "{\"a\":1}", "not json"}) {
        EXPECT_EQ(mivo_hal_vector_anim_load(text, strlen(text)), nullptr) << text;
    }
    // Only `length` bytes are the document.
    std::string doc = vector_anim_test_document(10, 10);
    EXPECT_EQ(mivo_hal_vector_anim_load(doc.data(), doc.size() - 1), nullptr);
}

TEST(VectorAnimContract, DocumentSlotsApplyAndPixelsArePremultipliedBgra) {
    Anim a(vector_anim_test_document(10, 10, 1, 1));
    ASSERT_NE(a.anim, nullptr);
    Picture p(a.anim);
    // The document's slot puts the box at (0..1, 0..1), not where the property says.
    EXPECT_EQ(p.lit_pixels(), "0,0 1,0 0,1 1,1 ");
    EXPECT_EQ(p.bgra(0, 0), 0x0000FFFFu); // opaque red
    EXPECT_EQ(p.bgra(5, 5), 0u);
}

TEST(VectorAnimContract, SlotOverridesMoveAndRecolourAndAddUp) {
    Anim a(vector_anim_test_document(10, 10, 1, 1));
    ASSERT_NE(a.anim, nullptr);
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, R"({"box_pos":{"p":{"a":0,"k":[5,3]}}})"));
    Picture moved(a.anim);
    EXPECT_EQ(moved.lit_pixels(), "4,2 5,2 4,3 5,3 ");
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, R"({"box_color":{"p":{"a":0,"k":[0,1,0,1]}}})"));
    Picture green(a.anim);
    EXPECT_EQ(green.lit_pixels(), "4,2 5,2 4,3 5,3 ") << "the earlier override stays";
    EXPECT_EQ(green.bgra(4, 2), 0x00FF00FFu);
    // A later value for the same slot replaces the earlier.
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, R"({"box_pos":{"p":{"a":0,"k":[7,7]}}})"));
    EXPECT_EQ(Picture(a.anim).lit_pixels(), "6,6 7,6 6,7 7,7 ");
    // Null drops every override: the document's own slots again.
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, nullptr));
    EXPECT_EQ(Picture(a.anim), Picture(Anim(vector_anim_test_document(10, 10, 1, 1)).anim));
}

TEST(VectorAnimContract, OverrideThatCannotApplyReturnsFalseAndKeepsThePicture) {
    Anim a(vector_anim_test_document(10, 10, 1, 1));
    ASSERT_NE(a.anim, nullptr);
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, R"({"box_pos":{"p":{"a":0,"k":[5,5]}}})"));
    Picture before(a.anim);
    const char* bad[] = {
        "not json",
        "[1]",
        "{}",
        R"({"no_such_slot":{"p":{"a":0,"k":[2,2]}}})",
        R"({"box_pos":{"a":0,"k":[2,2]}})",
        R"({"box_pos":{"p":7}})",
        R"({"box_pos":7})",
        // One good and one bad: neither is applied.
        R"({"box_color":{"p":{"a":0,"k":[0,1,0,1]}},"nothing":{"p":{"a":0,"k":[1]}}})",
    };
    for(const char* json : bad) {
        EXPECT_FALSE(mivo_hal_vector_anim_set_slots(a.anim, json)) << json;
        EXPECT_EQ(Picture(a.anim), before) << json;
    }
    // The rejected ones were removed: a later good override applies alone.
    ASSERT_TRUE(mivo_hal_vector_anim_set_slots(a.anim, R"({"box_pos":{"p":{"a":0,"k":[3,3]}}})"));
    Picture after(a.anim);
    EXPECT_EQ(after.lit_pixels(), "2,2 3,2 2,3 3,3 ");
    EXPECT_EQ(after.bgra(2, 2), 0x0000FFFFu) << "the rejected colour never applied";
}
