/*
 * Holds this build's one constant Version record and answers each getter from it or from a record
 * the caller passes. The git fields and the dirty flag come from the values the build step
 * generates, while magic, major, minor, target and firmware origin are fixed here. or_own turns a
 * null record into this build's own, and every field getter except the branch-number one reads
 * through it.
 */
#include "version/version.h"

#include "version/version_build.h"

namespace {

const Version kVersion = {
    .magic = VERSION_MAGIC,
    .major = 1,
    .minor = 1,
    .git_hash = version_build_git_hash,
    .git_branch = version_build_git_branch,
    .build_date = version_build_date,
    .version = version_build_version,
    .target = 22,
    .build_is_dirty = version_build_is_dirty,
    .firmware_origin = "Official",
    .git_origin = version_build_git_origin,
};

const Version* or_own(const Version* version) {
    return version ? version : &kVersion;
}

} // namespace

// Returns the static record itself, so the pointer is never null and stays valid for the whole
// program.
const Version* version_get(void) {
    return &kVersion;
}

const char* version_get_version(const Version* version) {
    return or_own(version)->version;
}

const char* version_get_builddate(const Version* version) {
    return or_own(version)->build_date;
}

const char* version_get_githash(const Version* version) {
    return or_own(version)->git_hash;
}

const char* version_get_gitbranch(const Version* version) {
    return or_own(version)->git_branch;
}

// Branches carry no number in this project's history.
const char* version_get_gitbranchnum(const Version* version) {
    (void)version;
    // The same text is returned for any record, null included.
    return "0";
}

uint8_t version_get_target(const Version* version) {
    return or_own(version)->target;
}

bool version_get_dirty_flag(const Version* version) {
    return or_own(version)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* version) {
    return or_own(version)->firmware_origin;
}

const char* version_get_git_origin(const Version* version) {
    return or_own(version)->git_origin;
}
