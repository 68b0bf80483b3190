# Read before any module: the host's programs run here, so tests, benchmarks and
# the host tools (simulator, launcher helpers) are built with the firmware.
set(ZENTARI_TARGET_RUNS_HERE ON)
