# Read before any module: what this target builds. The device's programs do not
# run on the build machine, so no tests, benchmarks or host tools.
set(ZENTARI_TARGET_RUNS_HERE OFF)
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "" FORCE)
