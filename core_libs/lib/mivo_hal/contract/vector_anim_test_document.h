// A small vector animation for tests of the seam and its users: an 8x8 picture with
// a 2x2 red box. The box's position and colour are slots ("box_pos", "box_color");
// the properties themselves put it at the bottom-right corner, the document's own
// slot values at (x, y), so where it shows tells whether slots were applied.
#pragma once

#include <stdio.h>

#include <string>

inline std::string vector_anim_test_document(int frame_count, double frame_rate, int x = 1, int y = 1) {
    char text[2048];
    snprintf(text, sizeof(text),
        R"({"v":"5.7.0","fr":%g,"ip":0,"op":%d,"w":8,"h":8,"layers":[{"ty":4,"ind":1,"ip":0,"op":%d,"st":0,)"
        R"("ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"p":{"a":0,"k":[0,0,0]},"a":{"a":0,"k":[0,0,0]},)"
        R"("s":{"a":0,"k":[100,100,100]}},"shapes":[{"ty":"gr","it":[)"
        R"({"ty":"rc","d":1,"s":{"a":0,"k":[2,2]},"p":{"a":0,"k":[7,7],"sid":"box_pos"},"r":{"a":0,"k":0}},)"
        R"({"ty":"fl","c":{"a":0,"k":[0,0,1,1],"sid":"box_color"},"o":{"a":0,"k":100},"r":1},)"
        R"({"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},)"
        R"("o":{"a":0,"k":100}}]}]}],)"
        R"("slots":{"box_pos":{"p":{"a":0,"k":[%d,%d]}},"box_color":{"p":{"a":0,"k":[1,0,0,1]}}}})",
        frame_rate, frame_count, frame_count, x, y);
    return text;
}
