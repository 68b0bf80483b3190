/*
 * Text helpers for the HTTP layer that work on caller buffers without allocating: JSON string
 * escaping, percent-decoding, query-variable lookup, glob matching and path cleaning.
 * net_http_get_var splits the query on '&' and hands the matching value to net_url_decode with '+'
 * read as a space. Each function that writes output keeps room for a terminating NUL.
 */
#include <stdio.h>
#include <string.h>

#include "net_kit/net_http.h"

namespace {
int hex_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

size_t net_json_escape(const char* text, size_t len, char* out, size_t size) {
    size_t needed = 0;
    auto put = [&](const char* piece, size_t n) {
        for(size_t k = 0; k < n; k++) {
            if(size > 0 && needed + 1 < size) out[needed] = piece[k];
            needed++;
        }
    };
    for(size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        char escaped[8];
        switch(c) {
        case '"':
            put("\\\"", 2);
            break;
        case '\\':
            put("\\\\", 2);
            break;
        case '\n':
            put("\\n", 2);
            break;
        case '\r':
            put("\\r", 2);
            break;
        case '\t':
            put("\\t", 2);
            break;
        case '\b':
            put("\\b", 2);
            break;
        case '\f':
            put("\\f", 2);
            break;
        default:
            if(c < 0x20) {
                snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                put(escaped, 6);
            } else {
                put((const char*)&c, 1);
            }
        }
    }
    if(size > 0) out[needed < size ? needed : size - 1] = '\0';
    return needed;
}

// Returns the decoded length, or NetHttpVarBadEncoding for a '%' without two hex digits after it
// (for "%4" at i=0, 0+2 >= 2), or NetHttpVarTooLong when the text and its NUL do not fit: 11
// characters need size 12.
int net_url_decode(NetStr in, char* out, size_t size, bool plus_is_space) {
    size_t length = 0;
    for(size_t i = 0; i < in.len; i++) {
        char c = in.ptr[i];
        if(c == '%') {
            if(i + 2 >= in.len) return NetHttpVarBadEncoding;
            int high = hex_value(in.ptr[i + 1]), low = hex_value(in.ptr[i + 2]);
            if(high < 0 || low < 0) return NetHttpVarBadEncoding;
            c = (char)(high * 16 + low);
            i += 2;
        } else if(c == '+' && plus_is_space) {
            c = ' ';
        }
        if(length + 1 >= size) return NetHttpVarTooLong;
        out[length++] = c;
    }
    if(size == 0) return NetHttpVarTooLong;
    out[length] = '\0';
    return (int)length;
}

// Clears `out` first so a miss leaves an empty string. The first pair whose name matches exactly
// and is followed by '=' wins: "mod" does not match "mode=key", and a bare "flag" without '=' is
// never found.
int net_http_get_var(NetStr query, const char* name, char* out, size_t size) {
    if(size > 0) out[0] = '\0';
    size_t name_len = strlen(name);
    size_t start = 0;
    while(start <= query.len && query.len > 0) {
        const char* amp = (const char*)memchr(query.ptr + start, '&', query.len - start);
        size_t end = amp ? (size_t)(amp - query.ptr) : query.len;
        NetStr pair = {query.ptr + start, end - start};
        if(pair.len > name_len && pair.ptr[name_len] == '=' && strncmp(pair.ptr, name, name_len) == 0) {
            NetStr value = {pair.ptr + name_len + 1, pair.len - name_len - 1};
            return net_url_decode(value, out, size, true);
        }
        start = end + 1;
    }
    return NetHttpVarMissing;
}

// '?' takes any one character, '*' any run without '/', '#' any run at all. Only the last wildcard
// is kept: each mismatch lets it take one more text character and retries the pattern from just
// after it.
bool net_glob_match(NetStr text, const char* pattern) {
    size_t p = 0, t = 0, plen = strlen(pattern);
    // Where to resume after a mismatch: the last wildcard and the text it covers.
    size_t star_p = SIZE_MAX, star_t = 0;
    while(t < text.len || p < plen) {
        if(p < plen && (pattern[p] == '*' || pattern[p] == '#')) {
            star_p = p;
            star_t = t;
            p++;
            continue;
        }
        if(p < plen && t < text.len && (pattern[p] == '?' || pattern[p] == text.ptr[t])) {
            p++;
            t++;
            continue;
        }
        // Let the last wildcard take one more character, if it may.
        if(star_p != SIZE_MAX && star_t < text.len && (pattern[star_p] == '#' || text.ptr[star_t] != '/')) {
            star_t++;
            t = star_t;
            p = star_p + 1;
            continue;
        }
        return false;
    }
    return true;
}

// Rewrites an absolute path in place: repeated slashes, "." segments and a trailing slash go, and
// any ".." segment refuses the whole path rather than being resolved. Each kept segment had at
// least one slash before it, so the result never outgrows the input.
bool net_path_normalize(char* path) {
    if(path[0] != '/') return false;
    char clean[256];
    size_t out = 0;
    const char* p = path;
    while(*p) {
        while(*p == '/') p++;
        const char* end = p;
        while(*end && *end != '/') end++;
        size_t len = (size_t)(end - p);
        if(len == 0) break;
        if(len == 2 && p[0] == '.' && p[1] == '.') return false;
        if(!(len == 1 && p[0] == '.')) {
            // The result and its NUL must fit the 256-byte work buffer; longer paths are refused.
            if(out + 1 + len >= sizeof(clean)) return false;
            clean[out++] = '/';
            memcpy(clean + out, p, len);
            out += len;
        }
        p = end;
    }
    // Nothing kept, as for "/" or "/./", leaves the root.
    if(out == 0) clean[out++] = '/';
    clean[out] = '\0';
    memcpy(path, clean, out + 1);
    return true;
}
