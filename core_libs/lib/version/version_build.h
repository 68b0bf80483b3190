// Values the build step writes into a generated source on every build.
#pragma once

extern const char version_build_git_hash[];
extern const char version_build_git_branch[];
extern const char version_build_date[];
extern const char version_build_version[];
extern const char version_build_git_origin[];
extern const bool version_build_is_dirty;
