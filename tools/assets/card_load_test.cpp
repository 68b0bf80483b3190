// Every file of the card tree the asset build lays out, read by the firmware's own
// decoders: pictures and fonts by the graphics kit, frame animations by their
// library (each section played to its end), vector animations through their seam
// (with the offset slots applied), themes and sounds by what their readers expect.
// A converter that writes what the firmware refuses fails here, not on a device.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "anim_file/anim_file.h"
#include "mivo_hal/mivo_hal_vector_anim.h"
#include "ui_kit/ui_kit.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// An unopenable file gives an empty vector rather than an error, so a later decode sees zero
// bytes.
Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string card_name(const fs::path& path) {
    // The card path keeps a leading slash: "<card>/ext/a.image" becomes "/ext/a.image".
    return "/" + fs::relative(path, ZENTARI_CARD_DIR).string();
}

// Files of the card with this extension, by their path on the card.
std::map<std::string, fs::path> card_files(const std::string& extension) {
    std::map<std::string, fs::path> files;
    // The walk is recursive and keyed by card path, so tests go through the files in sorted name
    // order.
    for(const auto& entry : fs::recursive_directory_iterator(ZENTARI_CARD_DIR)) {
        if(entry.is_regular_file() && entry.path().extension() == extension) {
            files[card_name(entry.path())] = entry.path();
        }
    }
    return files;
}

// The "_<width>x<height>" a file's name promises, if it has one.
bool named_size(const fs::path& path, uint32_t* width, uint32_t* height) {
    std::smatch match;
    std::string stem = path.stem().string();
    // The pattern is anchored at the end of the stem: "icon_10x12.image" gives 10 by 12, and
    // "icon_10x12_b.image" gives no size.
    if(!std::regex_search(stem, match, std::regex("_(\\d+)x(\\d+)$"))) return false;
    *width = (uint32_t)std::stoul(match[1]);
    *height = (uint32_t)std::stoul(match[2]);
    return true;
}

cJSON* parse_json_file(const fs::path& path) {
    Bytes bytes = read_all(path);
    // The length-bounded parse is needed because the bytes carry no terminating NUL; invalid or
    // empty files give null.
    return cJSON_ParseWithLength((const char*)bytes.data(), bytes.size());
}

class CardLoad : public testing::Test {
protected:
    // The kit is brought up before each test and torn down after, so every decoder call runs with
    // it initialized.
    void SetUp() override {
        ui_init();
    }
    void TearDown() override {
        ui_deinit();
    }
};

TEST_F(CardLoad, CardHasEveryKindOfAsset) {
    // Without this check, an empty card tree would let every loop below pass without testing
    // anything.
    for(const char* extension : {".image", ".anim", ".font", ".snd", ".json"}) {
        EXPECT_FALSE(card_files(extension).empty()) << extension;
    }
}

TEST_F(CardLoad, PicturesDecodeAtTheSizeTheirNamesGive) {
    std::map<std::string, fs::path> files = card_files(".image");
    for(const auto& [name, path] : card_files(".png")) files[name] = path;
    for(const auto& [name, path] : files) {
        SCOPED_TRACE(name);
        Bytes bytes = read_all(path);
        UiImageDsc dsc = {};
        // The card name goes to the decoder with the bytes; a refused picture stops the test
        // there.
        ASSERT_TRUE(ui_image_decode(bytes.data(), (uint32_t)bytes.size(), name.c_str(), &dsc));
        uint32_t width = 0, height = 0;
        // The size is checked only when the file's name states one.
        if(named_size(path, &width, &height)) {
            EXPECT_EQ(dsc.width, width);
            EXPECT_EQ(dsc.height, height);
        }
        ui_image_dsc_free(&dsc);
    }
}

TEST_F(CardLoad, FontsLoadThroughTheKit) {
    for(const auto& [name, path] : card_files(".font")) {
        SCOPED_TRACE(name);
        Bytes bytes = read_all(path);
        UiFont* font = ui_font_load_from_buffer(bytes.data(), (uint32_t)bytes.size());
        ASSERT_NE(font, nullptr);
        ui_font_free(font);
    }
}

// The animation library reads through stdio here; on the device it reads storage.
void* reader_open(void*, const char* path) {
    // The path here is a host path, since the test passes the file's host path to anim_file_alloc.
    return fopen(path, "rb");
}
void reader_close(void*, void* file) {
    fclose((FILE*)file);
}
bool reader_size(void*, void* file, uint64_t* size) {
    // Finds the size by seeking to the end, then returns to the remembered position so a read in
    // progress is not disturbed.
    long at = ftell((FILE*)file);
    if(fseek((FILE*)file, 0, SEEK_END) != 0) return false;
    *size = (uint64_t)ftell((FILE*)file);
    return fseek((FILE*)file, at, SEEK_SET) == 0;
}
bool reader_seek(void*, void* file, uint64_t offset) {
    return fseek((FILE*)file, (long)offset, SEEK_SET) == 0;
}
size_t reader_read(void*, void* file, void* buffer, size_t size) {
    return fread(buffer, 1, size, (FILE*)file);
}
// Each callback ignores its first void* argument.
const AnimFileReader kReader = {reader_open, reader_close, reader_size, reader_seek, reader_read, nullptr};

// Section names from the animation's source description beside the art.
std::vector<std::string> source_sections(const std::string& card_path) {
    // "/anim/x.anim" maps to "<assets>/anim/x.sections": the leading slash is dropped so the path
    // joins below the assets directory.
    fs::path source = fs::path(ZENTARI_ASSETS_DIR) / card_path.substr(1);
    source.replace_extension(".sections");
    // "default" always comes first; with no .sections file the parse gives null, the loop sees no
    // array, and only "default" is returned.
    std::vector<std::string> names = {"default"};
    cJSON* json = parse_json_file(source);
    const cJSON* section = nullptr;
    cJSON_ArrayForEach(section, cJSON_GetObjectItemCaseSensitive(json, "sections")) {
        names.push_back(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(section, "name")));
    }
    cJSON_Delete(json);
    return names;
}

TEST_F(CardLoad, EveryAnimationSectionPlaysToItsEnd) {
    for(const auto& [name, path] : card_files(".anim")) {
        SCOPED_TRACE(name);
        AnimFile* anim = anim_file_alloc(&kReader, path.c_str());
        ASSERT_NE(anim, nullptr);
        AnimFileInfo info = anim_file_info(anim);
        uint32_t width = 0, height = 0;
        if(named_size(path, &width, &height)) {
            EXPECT_EQ(info.width, width);
            EXPECT_EQ(info.height, height);
        }
        // The frame buffer is sized from the file's info and must outlive every frame decoded into
        // it.
        Bytes picture(info.out_buf_size);
        anim_file_set_out_buf(anim, picture.data());
        for(const std::string& section : source_sections(name)) {
            SCOPED_TRACE(section);
            ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagNone, section.c_str()));
            bool finished = false;
            // The bound allows frame_count + 2 frames: for 5 frames, steps 0 to 6; a section that
            // has not reported Finished by then fails.
            for(uint32_t step = 0; step <= info.frame_count + 1 && !finished; step++) {
                AnimFileFrameInfo frame = anim_file_frame(anim);
                // ASSERT ends the whole test at the first frame with an error, so one bad file
                // hides the rest.
                ASSERT_EQ(frame.flags & AnimFileFrameFlagError, 0U) << "step " << step;
                finished = (frame.flags & AnimFileFrameFlagFinished) != 0;
            }
            EXPECT_TRUE(finished);
        }
        anim_file_free(anim);
    }
}

TEST_F(CardLoad, VectorAnimationsRenderWithTheirOffsetSlots) {
    size_t seen = 0;
    for(const auto& [name, path] : card_files(".json")) {
        // Only JSON files under a "lottie" folder count as vector animations; other JSON, such as
        // themes, is skipped.
        if(name.find("/lottie/") == std::string::npos) continue;
        SCOPED_TRACE(name);
        seen++;
        Bytes bytes = read_all(path);
        MivoHalVectorAnim* anim = mivo_hal_vector_anim_load((const char*)bytes.data(), bytes.size());
        ASSERT_NE(anim, nullptr);
        MivoHalVectorAnimInfo info = mivo_hal_vector_anim_get_info(anim);
        EXPECT_GT(info.frame_count, 0U);
        EXPECT_GT(info.duration_s, 0.0f);
        // Each offset slot is set on its own, and both must be accepted.
        EXPECT_TRUE(mivo_hal_vector_anim_set_slots(anim, R"({"hor_offset":{"p":{"a":0,"k":3}}})"));
        EXPECT_TRUE(mivo_hal_vector_anim_set_slots(anim, R"({"ver_offset":{"p":{"a":0,"k":1}}})"));
        uint32_t width = 0, height = 0;
        // The render needs the buffer's dimensions, so each vector animation must carry its size
        // in its name; pixels take 4 bytes and a row width × 4.
        ASSERT_TRUE(named_size(path, &width, &height));
        std::vector<uint8_t> pixels(width * height * 4);
        mivo_hal_vector_anim_render(anim, info.frame_count - 1, pixels.data(), width, height, width * 4);
        bool drawn = false;
        // Every fourth byte, starting at index 3, is read as the last byte of each pixel; one
        // non-zero value counts as drawn.
        for(size_t i = 3; i < pixels.size(); i += 4) drawn = drawn || pixels[i] != 0;
        EXPECT_TRUE(drawn);
        mivo_hal_vector_anim_free(anim);
    }
    // Counting makes the test fail if the two expected animations are missing or misplaced, rather
    // than passing with nothing checked.
    EXPECT_EQ(seen, 2U);
}

TEST_F(CardLoad, ThemesNameABackgroundOnTheCard) {
    size_t seen = 0;
    for(const auto& [name, path] : card_files(".json")) {
        if(path.filename() != "theme.json") continue;
        SCOPED_TRACE(name);
        seen++;
        cJSON* theme = parse_json_file(path);
        ASSERT_NE(theme, nullptr);
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(theme, "order")));
        const char* background = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(theme, "bg_path"));
        ASSERT_NE(background, nullptr);
        // bg_path starts with "/", which is skipped to join it below the card: "/bg/a.image"
        // becomes "<card>/bg/a.image".
        EXPECT_TRUE(fs::is_regular_file(fs::path(ZENTARI_CARD_DIR) / (background + 1))) << background;
        cJSON_Delete(theme);
    }
    EXPECT_EQ(seen, 2U);
}

TEST_F(CardLoad, SoundsAreWholeSamples) {
    for(const auto& [name, path] : card_files(".snd")) {
        SCOPED_TRACE(name);
        uintmax_t size = fs::file_size(path);
        EXPECT_GT(size, 0U);
        // An odd size would end in half a 2-byte sample: a 4097-byte file fails.
        EXPECT_EQ(size % 2, 0U);
    }
}

} // namespace
