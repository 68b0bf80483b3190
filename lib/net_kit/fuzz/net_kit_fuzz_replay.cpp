// Replays a corpus through the fuzz entry without a fuzzing engine, together with
// a fixed series of mutations of each file (flipped bytes, cuts, splices), so that
// every build runs it under its sanitizers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Supplied by the fuzz entry that is linked into the same program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
// A fixed seed makes every run produce the same mutations.
uint32_t state = 0x2545F491;

// A 32-bit xorshift generator with shifts 13, 17 and 5.
uint32_t next_random(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput((const uint8_t*)input.data(), input.size());
}
} // namespace

int main(int argc, char** argv) {
    if(argc < 3) {
        fprintf(stderr, "usage: %s <mutations per file> <corpus file>...\n", argv[0]);
        return 2;
    }
    // A non-numeric count gives 0, so only the corpus files themselves are run.
    int mutations = atoi(argv[1]);
    std::vector<std::string> corpus;
    for(int i = 2; i < argc; i++) {
        std::ifstream file(argv[i], std::ios::binary);
        if(!file) {
            fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        std::stringstream content;
        content << file.rdbuf();
        corpus.push_back(content.str());
    }
    size_t runs = 0;
    for(const std::string& seed : corpus) {
        run(seed);
        runs++;
        for(int i = 0; i < mutations; i++) {
            std::string input = seed;
            // One to four edits per mutant; the loop stops early once a cut has emptied the input.
            int edits = 1 + (int)(next_random() % 4);
            for(int e = 0; e < edits && !input.empty(); e++) {
                size_t at = next_random() % input.size();
                switch(next_random() % 4) {
                case 0:
                    // Flips one bit of the byte; case 1 cuts the input at `at`, and case 2 splices
                    // in up to 63 bytes from the start of a random corpus file.
                    input[at] = (char)(input[at] ^ (1 << (next_random() % 8)));
                    break;
                case 1:
                    input.resize(at);
                    break;
                case 2:
                    input.insert(at, corpus[next_random() % corpus.size()].substr(0, next_random() % 64));
                    break;
                default:
                    input[at] = (char)next_random();
                    break;
                }
            }
            run(input);
            runs++;
        }
    }
    // Getting this far means every input ran without stopping the process.
    printf("%zu inputs from %zu files, no crash\n", runs, corpus.size());
    return 0;
}
