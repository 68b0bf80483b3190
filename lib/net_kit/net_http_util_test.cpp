// The HTTP layer's text helpers: escaping, query variables, globs, paths, MIME types.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "net_kit/net_http.h"

namespace {

// Each case is escaped into a 64-byte buffer, larger than any expected output, so the returned
// length must equal the full escaped text.
TEST(NetJsonEscape, EscapesWhatJsonRequiresAndReportsTheFullLength) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a\"b\\c", "a\\\"b\\\\c"}, {"line\nfeed\r\t", "line\\nfeed\\r\\t"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001f"}, {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 passes through
    };
    for(const Case& c : cases) {
        char out[64];
        size_t needed = net_json_escape(c.in.data(), c.in.size(), out, sizeof(out));
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(needed, strlen(c.out)) << c.in;
    }
    // Too small: cut but terminated, and the needed length still told.
    char small[4];
    // Four bytes hold three characters and the NUL: the first escaped quote fits whole, then one
    // backslash of the second, while the return still counts all six.
    EXPECT_EQ(net_json_escape("\"\"\"", 3, small, sizeof(small)), 6u);
    EXPECT_STREQ(small, "\\\"\\");
}

TEST(NetHttpVar, DecodesFindsExactNamesAndRefusesWhatDoesNotFit) {
    // One query covers the lookup rules: '%2F' and '+' decode, an empty value returns 0, "mod" and
    // "modex" show that names must match exactly, and the trailing "%4" lacks its second hex
    // digit.
    const char* query = "path=%2Fext%2Fa+b&mode=key&key=&modex=1&long=0123456789A&bad=%4";
    struct Case {
        const char* name;
        size_t size;
        int result;
        const char* value;
    } cases[] = {
        {"path", 32, 8, "/ext/a b"},
        {"mode", 32, 3, "key"},
        {"key", 32, 0, ""},
        {"modex", 32, 1, "1"},
        {"mod", 32, NetHttpVarMissing, ""},
        {"absent", 32, NetHttpVarMissing, ""},
        {"long", 11, NetHttpVarTooLong, nullptr}, // 11 characters need 12 bytes
        {"long", 12, 11, "0123456789A"},
        {"bad", 32, NetHttpVarBadEncoding, nullptr},
    };
    for(const Case& c : cases) {
        char out[32];
        // The `size` given never exceeds the 32-byte buffer; values are checked only where a case
        // gives one, since refusals leave the contents unspecified.
        EXPECT_EQ(net_http_get_var(net_str(query), c.name, out, c.size), c.result) << c.name;
        if(c.value) {
            EXPECT_STREQ(out, c.value) << c.name;
        }
    }
    char out[8];
    // An empty query returns NetHttpVarMissing without looking at any pair.
    EXPECT_EQ(net_http_get_var(NetStr{"", 0}, "a", out, sizeof(out)), NetHttpVarMissing);
}

TEST(NetGlob, StarStaysWithinASegmentHashCrossesThem) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"/api/version", "#/version", true},
        {"/api/v1/version", "#/version", true},
        {"/api/version", "*/version", false},
        {"api/version", "*/version", true},
        {"/api/versions", "#/version", false},
        {"/a/b.html", "/a/*.html", true},
        {"/a/b/c.html", "/a/*.html", false},
        {"/a/b/c.html", "/a/#.html", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"", "#", true},
        {"", "", true},
        {"x", "", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(net_glob_match(net_str(c.text), c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
}

// ".." anywhere is refused rather than resolved, even where the result would stay inside the root,
// while names that merely contain dots are kept.
TEST(NetPathNormalize, CleansPathsAndRefusesEscapes) {
    struct Case {
        const char* in;
        const char* out; // null: refused
    } cases[] = {
        {"/", "/"},
        {"/a//b/", "/a/b"},
        {"/./a/./b", "/a/b"},
        {"/a/..", nullptr},
        {"/../etc/passwd", nullptr},
        {"/a/../../b", nullptr},
        {"/..hidden/x..y", "/..hidden/x..y"},
        {"relative", nullptr},
    };
    for(const Case& c : cases) {
        char path[64];
        // Copied into a writable buffer because the function rewrites the path in place.
        strcpy(path, c.in);
        bool ok = net_path_normalize(path);
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if(c.out) {
            EXPECT_STREQ(path, c.out) << c.in;
        }
    }
}

// The expectations show an extension matched without regard to case, an override list of ext=type
// pairs consulted before the built-in types, "*=..." applying even to .html, and octet-stream for
// anything unmatched.
TEST(NetMime, OverridesComeFirstAndUnknownIsOctetStream) {
    auto type = [](const char* name, const char* extra) {
        NetStr t = net_http_mime_type(name, extra);
        return std::string(t.ptr, t.len);
    };
    EXPECT_EQ(type("/www/index.html", nullptr), "text/html; charset=utf-8");
    EXPECT_EQ(type("/www/APP.JS", nullptr), "text/javascript; charset=utf-8");
    EXPECT_EQ(type("/www/x.unknown", nullptr), "application/octet-stream");
    EXPECT_EQ(type("/www/noext", nullptr), "application/octet-stream");
    EXPECT_EQ(type("/www/a.json", "json=text/x-own,txt=a/b"), "text/x-own");
    EXPECT_EQ(type("/www/a.html", "*=application/octet-stream"), "application/octet-stream");
    // The extension is the file's, not a directory's.
    EXPECT_EQ(type("/www.d/file", nullptr), "application/octet-stream");
}

} // namespace
