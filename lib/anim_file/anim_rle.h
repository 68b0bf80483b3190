// Run-length codec of frame animations and screen streaming: packets of a control
// byte and blocks of `block_size` bytes. Bit 7 set: (control & 0x7F) literal blocks
// follow; clear: one block follows, written (control & 0x7F) times. Pure functions,
// any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define ANIM_RLE_MAX_RUN 127u

// Decodes `input` into `output`. False when a packet is cut short (its blocks are
// missing from the input) or the output would pass `output_capacity`; otherwise
// *output_length gets the bytes written.
bool anim_rle_decode(const uint8_t* input, size_t input_length, size_t block_size, uint8_t* output,
    size_t output_capacity, size_t* output_length);

// Encodes `input` (a whole number of blocks): repeat runs for 3 to 127 equal blocks,
// literal runs of up to 127 blocks otherwise. False when the input is not a whole
// number of blocks or the output would pass `output_capacity`.
bool anim_rle_encode(const uint8_t* input, size_t input_length, size_t block_size, uint8_t* output,
    size_t output_capacity, size_t* output_length);

// The largest encoding of `input_length` bytes: one control byte per 127 blocks on
// top of the blocks themselves (all literal).
size_t anim_rle_encode_bound(size_t input_length, size_t block_size);
