// The run-length codec. The decoder trusts nothing in its input: every control byte
// is checked against both the bytes left to read and the room left to write.
#include "anim_file/anim_rle.h"

#include <string.h>

bool anim_rle_decode(const uint8_t* input, size_t input_length, size_t block_size, uint8_t* output,
    size_t output_capacity, size_t* output_length) {
    // A zero block size is refused outright. Every check below compares against what remains, so
    // out never exceeds output_capacity and in never exceeds input_length.
    if(block_size == 0) return false;
    size_t in = 0;
    size_t out = 0;
    while(in < input_length) {
        uint8_t control = input[in++];
        size_t count = control & 0x7F;
        size_t bytes = count * block_size;
        // The room check comes before either packet kind writes. count is at most 127, so bytes
        // stays small.
        if(bytes > output_capacity - out) return false;
        if(control & 0x80) {
            if(bytes > input_length - in) return false;
            memcpy(output + out, input + in, bytes);
            in += bytes;
        } else {
            // A repeat packet needs exactly one block in the input, even with a count of 0.
            if(block_size > input_length - in) return false;
            for(size_t i = 0; i < count; i++) memcpy(output + out + i * block_size, input + in, block_size);
            in += block_size;
        }
        out += bytes;
    }
    *output_length = out;
    return true;
}

size_t anim_rle_encode_bound(size_t input_length, size_t block_size) {
    // All-literal worst case: 1152 three-byte blocks give 3456 + (1152 + 126) / 127 = 3456 + 10 =
    // 3466 bytes.
    size_t blocks = block_size ? input_length / block_size : 0;
    return input_length + (blocks + ANIM_RLE_MAX_RUN - 1) / ANIM_RLE_MAX_RUN;
}

static size_t equal_run(const uint8_t* input, size_t blocks, size_t block_size, size_t at) {
    // Counts blocks equal to the one at `at`: at least 1, at most 127, and never past the last
    // block.
    size_t run = 1;
    while(at + run < blocks && run < ANIM_RLE_MAX_RUN &&
          memcmp(input + at * block_size, input + (at + run) * block_size, block_size) == 0)
        run++;
    return run;
}

bool anim_rle_encode(const uint8_t* input, size_t input_length, size_t block_size, uint8_t* output,
    size_t output_capacity, size_t* output_length) {
    if(block_size == 0 || input_length % block_size != 0) return false;
    size_t blocks = input_length / block_size;
    size_t at = 0;
    size_t out = 0;
    while(at < blocks) {
        size_t run = equal_run(input, blocks, block_size, at);
        // Three or more equal blocks cost 1 + block_size bytes as a repeat. Shorter runs go into a
        // literal.
        if(run >= 3) {
            if(1 + block_size > output_capacity - out) return false;
            output[out++] = (uint8_t)run;
            memcpy(output + out, input + at * block_size, block_size);
            out += block_size;
            at += run;
            continue;
        }
        // A literal run stops where a repeat run of three or more begins.
        size_t literal = 0;
        // literal == 0 always admits the first block, so the loop advances. Each later block is
        // admitted only if no run of three starts there.
        while(at + literal < blocks && literal < ANIM_RLE_MAX_RUN &&
              (literal == 0 || equal_run(input, blocks, block_size, at + literal) < 3))
            literal++;
        size_t bytes = literal * block_size;
        if(1 + bytes > output_capacity - out) return false;
        output[out++] = (uint8_t)(0x80 | literal);
        memcpy(output + out, input + at * block_size, bytes);
        out += bytes;
        at += literal;
    }
    *output_length = out;
    return true;
}
