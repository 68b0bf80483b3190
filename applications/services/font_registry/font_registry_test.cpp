// The font registry over a test card holding the kit's test fonts under several
// names: sharing, caching, eviction, the built-in font, "fontstat" and
// concurrent users.
#include "font_registry/font_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_harness.h"
#include "font_registry/font_registry_cli.h"
#include "test_support/log_capture.h"
#include "test_support/test_card.h"

namespace {

// Twelve fonts against a cache limit of eight, so loading enough of them forces eviction; SetUp
// needs at least this many files in the test data directory.
constexpr size_t kFonts = 12;

std::string font_path(size_t index) {
    return std::string(FONT_REGISTRY_FONTS_DIR) + "/f" + std::to_string(index) + ".font";
}

class FontRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        std::vector<std::filesystem::path> sources;
        for(const auto& entry : std::filesystem::directory_iterator(FONT_REGISTRY_TESTDATA_DIR)) {
            sources.push_back(entry.path());
        }
        // Directory iteration order is unspecified, so sorting keeps f0..f11 bound to the same
        // source files on every run.
        std::sort(sources.begin(), sources.end());
        ASSERT_GE(sources.size(), kFonts);
        for(size_t i = 0; i < kFonts; i++) {
            std::ifstream file(sources[i], std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            card.write(font_path(i), bytes.str());
            // Kept for the fontstat size column, which shows each cached font's file size.
            sizes.push_back(bytes.str().size());
        }
        // Trace level, so the tests can match the registry's trace messages such as "references=2
        // (+1)" and "evicting from cache".
        log.emplace(MivoLogLevelTrace);
        storage = (Storage*)mivo_record_open(RECORD_STORAGE);
        registry = font_registry_alloc(storage);
    }
    void TearDown() override {
        font_registry_free(registry);
        mivo_record_close(RECORD_STORAGE);
    }

    const UiFont* load(size_t index) {
        return font_registry_load_font(registry, font_path(index).c_str());
    }
    void unload(const UiFont* font) {
        font_registry_unload_font(registry, font);
    }

    std::string stats() {
        MivoString* text = mivo_string_alloc();
        font_registry_print_stats(registry, text);
        std::string result = mivo_string_get_cstr(text);
        mivo_string_free(text);
        return result;
    }
    // The references shown for font `index`, or -1 when it is not cached.
    int refs(size_t index) {
        // The trailing space keeps "f1" from matching the "f11" line.
        std::string name = "f" + std::to_string(index) + " ";
        std::istringstream lines(stats());
        std::string line;
        while(std::getline(lines, line)) {
            // The name column is padded to 35 characters, so the text from offset 35 starts with
            // the right-aligned reference count, and stoi skips its leading spaces.
            if(line.rfind(name, 0) == 0) return std::stoi(line.substr(35));
        }
        return -1;
    }

    test::TestCard card;
    std::vector<size_t> sizes;
    std::optional<test::LogCapture> log;
    Storage* storage = nullptr;
    FontRegistry* registry = nullptr;
};

TEST_F(FontRegistryTest, SamePathSharesOneFontThatStaysCachedAfterRelease) {
    const UiFont* first = load(0);
    const UiFont* second = load(0);
    ASSERT_NE(first, ui_font_builtin_5());
    EXPECT_EQ(first, second);
    EXPECT_GT(ui_font_get_line_height(first), 0);
    EXPECT_EQ(refs(0), 2);
    unload(first);
    unload(second);
    EXPECT_EQ(refs(0), 0);
    // Cached: served again without reading the card.
    card.remove(font_path(0));
    EXPECT_EQ(load(0), first);
    EXPECT_EQ(refs(0), 1);
    EXPECT_TRUE(log->contains("Font \"" + font_path(0) + "\": references=2 (+1)"));
    unload(first);
}

TEST_F(FontRegistryTest, FullCacheEvictsTheLeastRecentlyUsedUnusedFont) {
    std::vector<const UiFont*> held(kFonts, nullptr);
    // Seven entries stay below the limit of eight, so nothing is evicted yet; these loads take
    // access stamps 1 to 7.
    for(size_t i = 0; i < 7; i++) held[i] = load(i);
    // Released while the cache has room: both stay cached. f1 was used longest ago.
    unload(held[3]);
    unload(held[1]);
    // Stamp 8 goes to f0 and its count becomes 2, leaving f1 (stamp 2) and f3 (stamp 4) as the
    // only unused fonts.
    const UiFont* again = load(0); // f0 is older still, but in use
    EXPECT_EQ(again, held[0]);
    EXPECT_EQ(refs(1), 0);
    EXPECT_EQ(refs(3), 0);

    // f7 makes eight entries, which reaches the limit; among the unused fonts f1 has the lower
    // stamp, so it goes and seven remain.
    held[7] = load(7);
    EXPECT_EQ(refs(1), -1) << "the oldest unused font goes first";
    EXPECT_EQ(refs(3), 0);
    // f8 makes eight again and f3, now the only unused font, is evicted.
    held[8] = load(8);
    EXPECT_EQ(refs(3), -1);
    // Only fonts in use remain: nothing more is evicted, the cache grows.
    held[9] = load(9);
    held[10] = load(10);
    for(size_t i : {0, 2, 4, 5, 6, 7, 8, 9, 10}) {
        EXPECT_GE(refs(i), 1) << i;
        // A hit on a cached entry never calls evict_step, and each matching unload leaves the
        // count at one or more, so the nine entries stay.
        EXPECT_EQ(load(i), held[i]) << i;
        unload(held[i]);
    }
    EXPECT_EQ(stats().rfind("Loaded: 9 fonts", 0), 0U) << stats();
    EXPECT_EQ(log->count("evicting from cache"), 2U);

    unload(again);
    // While the cache is full, each release evicts the font it freed; below the
    // limit released fonts stay.
    for(size_t i : {2, 4, 5, 6, 7, 8, 9, 10}) unload(held[i]);
    unload(held[0]);
    // f2's release, at nine entries, evicts f2 and leaves eight; f4's evicts f4 and leaves seven;
    // the later releases fall below the limit and stay cached.
    EXPECT_EQ(stats().rfind("Loaded: 7 fonts", 0), 0U) << stats();
    EXPECT_EQ(refs(2), -1);
    EXPECT_EQ(refs(4), -1);
    for(size_t i : {0, 5, 10}) EXPECT_EQ(refs(i), 0) << i;
}

TEST_F(FontRegistryTest, BuiltInFontStandsInAndIsNeverCounted) {
    card.write(std::string(FONT_REGISTRY_FONTS_DIR) + "/broken.font", "not a font at all");
    struct Case {
        const char* path;
        const char* logged;
    };
    const Case cases[] = {
        {FONT_REGISTRY_FONTS_DIR "/missing.font", "\" failed to load, using default"},
        {FONT_REGISTRY_FONTS_DIR "/broken.font", "\" failed to load, using default"},
        {FONT_REGISTRY_FONTS_DIR, "\" failed to load, using default"},
        // Answered without the card, even though no such file exists.
        {FONT_REGISTRY_BUILTIN_PATH, "\": baked"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const UiFont* font = font_registry_load_font(registry, c.path);
        EXPECT_EQ(font, ui_font_builtin_5());
        EXPECT_TRUE(log->contains(std::string("Font \"") + c.path + c.logged));
        unload(font);
        // Unload returns early for the built-in font, so releasing it twice is harmless and
        // nothing is counted.
        unload(font);
    }
    // None of these cases added a map entry.
    EXPECT_EQ(stats().rfind("Loaded: 0 fonts, 0 bytes\r\n", 0), 0U) << stats();
}

TEST_F(FontRegistryTest, UnloadingAFontItNeverLoadedIsAFatalCheck) {
    std::string bytes = card.read(font_path(0));
    UiFont* foreign = ui_font_load_from_buffer((const uint8_t*)bytes.data(), (uint32_t)bytes.size());
    ASSERT_NE(foreign, nullptr);
    // The foreign font is in no map entry, so the search finds nothing and the check crashes.
    EXPECT_DEATH(unload(foreign), "Font provided to `unload` is not loaded in this FontRegistry");
    const UiFont* font = load(1);
    unload(font);
    // The released font stays cached with zero references, so the second release finds its entry
    // but crashes on the zero count.
    EXPECT_DEATH(unload(font), "Font provided to `unload` is not loaded in this FontRegistry")
        << "a second release of a cached font";
    ui_font_free(foreign);
}

TEST_F(FontRegistryTest, ConcurrentUsersNeverSeeAFreedFont) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    std::atomic<int> builtin_seen{0};
    for(int t = 0; t < kThreads; t++) {
        // Each thread seeds its own generator with its index, so the font sequence is the same on
        // every run.
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::deque<const UiFont*> held;
            for(int round = 0; round < kRounds; round++) {
                const UiFont* font = load(random() % kFonts);
                if(font == ui_font_builtin_5()) builtin_seen++;
                // A font in hand is usable however others load and release theirs.
                UiGlyphDsc dsc;
                // Looking up a glyph touches the font's data, which would fail if another thread's
                // release had freed it.
                ui_font_get_glyph_dsc(font, &dsc, 'A', 0);
                held.push_back(font);
                // Each thread holds at most four fonts at once and then releases the oldest one.
                if(held.size() > 3) {
                    unload(held.front());
                    held.pop_front();
                }
            }
            for(const UiFont* font : held) unload(font);
        });
    }
    for(std::thread& thread : threads) thread.join();
    // Every path exists on the card, so no load may fall back to the built-in font.
    EXPECT_EQ(builtin_seen.load(), 0);
    std::string text = stats();
    // -1 means evicted and 0 cached but unused; after all releases no font may remain held.
    for(size_t i = 0; i < kFonts; i++) EXPECT_LE(refs(i), 0) << text;
    // Released one by one, the cache ends below its limit.
    EXPECT_EQ(text.rfind("Loaded: 7 fonts", 0), 0U) << text;
}

class FontstatTest : public FontRegistryTest {
protected:
    void SetUp() override {
        FontRegistryTest::SetUp();
        // The command finds the registry only through this record.
        mivo_record_create(RECORD_FONT_REGISTRY, registry);
        commands = cli_registry_alloc();
        cli_registry_add_command(commands, "fontstat", CliCommandFlagDefault, cli_command_fontstat, nullptr);
        term.emplace(commands);
        term->read_until("\r\n>: ");
    }
    void TearDown() override {
        term.reset();
        cli_registry_free(commands);
        mivo_record_destroy(RECORD_FONT_REGISTRY);
        FontRegistryTest::TearDown();
    }
    std::string run(const std::string& line) {
        term->send(line + "\r");
        std::string out = term->read_until("\r\n>: ");
        size_t start = out.find("\r\n");
        // The echoed command ends at the first line break and the output ends with the
        // five-character prompt; the check needs both, and the substr keeps what lies between
        // them.
        if(start == std::string::npos || out.size() < start + 7) return "<no prompt: " + out + ">";
        return out.substr(start + 2, out.size() - start - 2 - 5);
    }

    CliRegistry* commands = nullptr;
    std::optional<cli_test::ShellHarness> term;
};

TEST_F(FontstatTest, PrintsTotalsHeaderAndOneLinePerFont) {
    const UiFont* a = load(0);
    const UiFont* b = load(0);
    // Released below the limit, so f11 stays cached with zero references and still appears in the
    // table.
    const UiFont* c = load(11);
    unload(c);
    char expected[512];
    // The rows follow the map's order, f0 then f11, as no entry was deleted; the two file sizes
    // add up to the total.
    snprintf(expected, sizeof(expected),
        "Loaded: 2 fonts, %zu bytes\r\n"
        "Font                                Refs     Size\r\n"
        "f0                                     2 %8zu\r\n"
        "f11                                    0 %8zu\r\n",
        sizes[0] + sizes[11], sizes[0], sizes[11]);
    EXPECT_EQ(run("fontstat"), expected);
    unload(a);
    unload(b);
}

TEST_F(FontstatTest, OptionsPrintTheUsage) {
    const std::string usage = "Usage: fontstat [options]\r\n"
                              "Print font registry cache state.\r\n"
                              "Options:\r\n"
                              "  -h, --help    Show this help message\r\n";
    EXPECT_EQ(run("fontstat -h"), usage);
    EXPECT_EQ(run("fontstat --help"), usage);
    // An unknown word prints its error and then the same usage text as -h.
    EXPECT_EQ(run("fontstat --all"), "Unknown argument: --all\r\n" + usage);
}

} // namespace
