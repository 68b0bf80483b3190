// The build record: which sources this firmware was built from. The build fills it
// in from git; it is constant, so any thread may read it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash; // 8 hexadecimal digits, or "unknown"
    const char* git_branch;
    const char* build_date; // YYYY-MM-DD
    const char* version;    // "r" and the commit count, or "unknown"
    uint8_t target;         // hardware target number
    bool build_is_dirty;    // built with uncommitted changes to tracked files
    const char* firmware_origin;
    const char* git_origin; // repository address, without credentials
} Version;

#define VERSION_MAGIC 0xBE40

const Version* version_get(void);

// Each getter reads one field; a null record means this build's own.
const char* version_get_version(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
const char* version_get_gitbranchnum(const Version* version);
uint8_t version_get_target(const Version* version);
bool version_get_dirty_flag(const Version* version);
const char* version_get_firmware_origin(const Version* version);
const char* version_get_git_origin(const Version* version);
