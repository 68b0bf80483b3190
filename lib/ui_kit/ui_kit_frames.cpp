// Renders N busy frames of one display and exits: the workload that
// callgrind_frames.sh measures in instructions per frame.
// Usage: ui_kit_frames front|back N
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ui_kit/ui_kit_bench_scenes.h"

static BenchScenes s_scenes;

int main(int argc, char** argv) {
    if(argc != 3) {
        fprintf(stderr, "usage: %s front|back N\n", argv[0]);
        return 2;
    }
    bench_scenes_create(&s_scenes);
    UiDisplay* d = strcmp(argv[1], "front") == 0 ? s_scenes.front : s_scenes.back;
    int n = atoi(argv[2]);
    for(int i = 0; i < n; i++) bench_scenes_frame(&s_scenes, d);
    ui_deinit();
    return 0;
}
