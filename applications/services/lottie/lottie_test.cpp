// The lottie service on the test clock with a storage card: sources and their
// refusals (no frames, no duration), fps from frames over duration, the periodic
// render that moves by elapsed time and wraps, slot overrides seen in the pictures
// handed to the owner, and tasks that stop when freed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lottie/lottie_internal.h"
#include "mivo/core/record.h"
#include "mivo_hal/contract/vector_anim_test_document.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"

namespace {

constexpr const char* kDir = "/ext/apps_assets/test/lottie/";

struct Picture {
    uint32_t frame;
    std::vector<uint8_t> argb;
    // Whether the box covers pixel (x, y) of the 8x8 picture.
    bool lit(uint32_t x, uint32_t y) const {
        return argb[(y * 8 + x) * 4 + 3] != 0;
    }
};

class LottieTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.start("LottieSrv", "lottie", 32768, [this] {
            storage = (Storage*)mivo_record_open(RECORD_STORAGE);
            lottie = lottie_alloc(storage);
            harness.ready();
            lottie_run(lottie);
            lottie_free(lottie);
            mivo_record_close(RECORD_STORAGE);
        }));
        task = lottie_task_alloc(lottie, on_frame, this);
        ASSERT_NE(task, nullptr);
    }

    void TearDown() override {
        if(task) lottie_task_free(lottie, task);
        lottie_stop(lottie);
        harness.join();
    }

    static void on_frame(const uint8_t* argb, uint32_t width, uint32_t height, uint32_t frame, void* context) {
        auto* self = (LottieTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pictures.push_back({frame, std::vector<uint8_t>(argb, argb + width * height * 4)});
    }

    std::string put(const std::string& name, const std::string& text) {
        card.write(kDir + name, text);
        return kDir + name;
    }

    // Moves the clock on by `ms` and lets the service handle what fell due; the
    // pictures handed over meanwhile.
    std::vector<Picture> advance(uint32_t ms) {
        size_t before = count();
        EXPECT_TRUE(harness.advance(ms));
        EXPECT_TRUE(harness.settle());
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<Picture>(pictures.begin() + (long)before, pictures.end());
    }

    std::vector<uint32_t> frames_over(int ticks, uint32_t period_ms) {
        std::vector<uint32_t> frames;
        for(int i = 0; i < ticks; i++) {
            for(const Picture& p : advance(period_ms)) frames.push_back(p.frame);
        }
        return frames;
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }

    test::TestCard card;
    test::ServiceHarness harness;
    Storage* storage = nullptr;
    Lottie* lottie = nullptr;
    LottieTask* task = nullptr;
    std::mutex mutex; // guards pictures: filled in the service thread
    std::vector<Picture> pictures;
};

} // namespace

TEST_F(LottieTest, SourcesGiveInfoAndBadOnesAreRefused) {
    LottieInfo info = {};
    EXPECT_FALSE(lottie_task_get_info(lottie, task, &info)) << "no source yet";
    EXPECT_FALSE(lottie_task_start(lottie, task));
    EXPECT_FALSE(lottie_task_override_slot(lottie, task, R"({"box_pos":{"p":{"a":0,"k":[5,5]}}})"));

    ASSERT_TRUE(lottie_task_set_src(lottie, task, put("half.json", vector_anim_test_document(30, 60)).c_str()));
    ASSERT_TRUE(lottie_task_get_info(lottie, task, &info));
    EXPECT_EQ(info.width, 8u);
    EXPECT_EQ(info.height, 8u);
    EXPECT_EQ(info.frame_count, 30u);
    EXPECT_FLOAT_EQ(info.duration_s, 0.5f);
    EXPECT_FLOAT_EQ(info.fps, 60.0f);

    struct Case {
        const char* name;
        std::string text; // empty: no such file
    };
    const Case cases[] = {
        {"missing.json", ""},
        {"garbage.json", "{\"v\":"},
        {"not_lottie.json", "{\"a\":1}"},
        {"no_frames.json", vector_anim_test_document(0, 10)},
        {"no_duration.json", vector_anim_test_document(10, 0)},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.text.empty() ? std::string(kDir) + c.name : put(c.name, c.text);
        test::LogCapture log;
        EXPECT_FALSE(lottie_task_set_src(lottie, task, path.c_str()));
        EXPECT_TRUE(log.contains(c.name)) << log.text();
        // The animation loaded before stays.
        ASSERT_TRUE(lottie_task_get_info(lottie, task, &info));
        EXPECT_EQ(info.frame_count, 30u);
    }
}

TEST_F(LottieTest, PlaysByElapsedTimeAndWrapsAtTheLastFrame) {
    // 10 frames at 10 per second: a 100 ms period, one frame per period.
    ASSERT_TRUE(lottie_task_set_src(lottie, task, put("ten.json", vector_anim_test_document(10, 10)).c_str()));
    EXPECT_TRUE(advance(500).empty()) << "nothing renders before start";
    ASSERT_TRUE(lottie_task_start(lottie, task));
    EXPECT_EQ(frames_over(12, 100), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));

    // Time the service could not use is caught up: the next picture is where the
    // elapsed time says, not one frame on.
    std::vector<Picture> late = advance(400);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.back().frame, 6u);

    // 40 frames in one second: a 25 ms period.
    ASSERT_TRUE(lottie_task_set_src(lottie, task, put("forty.json", vector_anim_test_document(40, 40)).c_str()));
    EXPECT_TRUE(advance(100).empty()) << "a new source stops the task";
    ASSERT_TRUE(lottie_task_start(lottie, task));
    std::vector<uint32_t> frames = frames_over(41, 25);
    ASSERT_EQ(frames.size(), 41u);
    EXPECT_EQ(frames[0], 1u);
    EXPECT_EQ(frames[38], 39u);
    EXPECT_EQ(frames[39], 0u);

    // The picture handed over is the rendered animation: the red box at its slot.
    std::vector<Picture> one = advance(25);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].lit(0, 0));
    EXPECT_FALSE(one[0].lit(7, 7));
}

TEST_F(LottieTest, SlotOverrideMovesPixelsAndABadOneKeepsThePicture) {
    ASSERT_TRUE(lottie_task_set_src(lottie, task, put("box.json", vector_anim_test_document(10, 10)).c_str()));
    ASSERT_TRUE(lottie_task_start(lottie, task));
    std::vector<Picture> before = advance(100);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(before[0].lit(0, 0));

    ASSERT_TRUE(lottie_task_override_slot(lottie, task, R"({"box_pos":{"p":{"a":0,"k":[5,5]}}})"));
    std::vector<Picture> moved = advance(100);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_FALSE(moved[0].lit(0, 0));
    EXPECT_TRUE(moved[0].lit(4, 4));
    EXPECT_TRUE(moved[0].lit(5, 5));

    test::LogCapture log;
    EXPECT_FALSE(lottie_task_override_slot(lottie, task, R"({"no_such_slot":{"p":{"a":0,"k":[1,1]}}})"));
    EXPECT_FALSE(lottie_task_override_slot(lottie, task, "{"));
    EXPECT_TRUE(log.contains("slot override not applied"));
    std::vector<Picture> kept = advance(100);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].argb, moved[0].argb);
}

TEST_F(LottieTest, FreedTaskRendersNoMore) {
    ASSERT_TRUE(lottie_task_set_src(lottie, task, put("box.json", vector_anim_test_document(10, 10)).c_str()));
    ASSERT_TRUE(lottie_task_start(lottie, task));
    LottieTask* second = lottie_task_alloc(lottie, on_frame, this);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(lottie_task_set_src(lottie, second, put("half.json", vector_anim_test_document(20, 20)).c_str()));
    ASSERT_TRUE(lottie_task_start(lottie, second));
    // 100 ms in two steps: one picture from the first task, two from the second.
    EXPECT_EQ(frames_over(2, 50).size(), 3u);
    lottie_task_free(lottie, task);
    task = nullptr;
    EXPECT_EQ(frames_over(2, 50).size(), 2u);
    lottie_task_free(lottie, second);
    EXPECT_TRUE(advance(300).empty());
}
