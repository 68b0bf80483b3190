/*
 * Builds, checks and vets intercom frames: intercom_build_frame fills a frame and stamps the
 * checksum that intercom_frame_get_checksum computes with intercom_crc16, while a received frame
 * is tested by intercom_frame_is_valid and then vetted by intercom_frame_get_protocol_error.
 */
#include "intercom/intercom_frame.h"

#include <string.h>

#include "intercom/intercom.h"

uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size) {
    for(size_t i = 0; i < size; i++) {
        // Byte-wise step for polynomial 0x0007: a ^ a<<1 ^ a<<2 multiplies a by x^2+x+1 (a = 0x01
        // gives 0x0007) and needs no reduction, as the product stays below bit 10.
        uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    size_t size = frame->data_size;
    // A corrupt size must not take the sum past the payload.
    if(size > INTERCOM_FRAME_DATA_SIZE) size = INTERCOM_FRAME_DATA_SIZE;
    return intercom_crc16(0, (const uint8_t*)frame, INTERCOM_FRAME_HEADER_SIZE + size);
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data, size_t size) {
    size_t taken = size < INTERCOM_FRAME_DATA_SIZE ? size : INTERCOM_FRAME_DATA_SIZE;
    if(taken > 0) memcpy(frame->data, data, taken);
    memset(frame->data + taken, 0, INTERCOM_FRAME_DATA_SIZE - taken);
    frame->data_size = (uint16_t)taken;
    frame->channel_id = channel_id;
    // Set last because the sum covers channel_id and data_size, while check lies past the summed
    // bytes.
    frame->check = intercom_frame_get_checksum(frame);
    return taken;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    // The size test matters because the checksum clamps the size, so a frame claiming 2000 bytes
    // could otherwise match.
    return frame->data_size <= INTERCOM_FRAME_DATA_SIZE && intercom_frame_get_checksum(frame) == frame->check;
}

const char* intercom_frame_get_protocol_error(const IntercomFrame* frame) {
    if(frame->channel_id > IntercomChannelIdMax) return "unknown channel";
    // Channels 0 to 10 carry any payload; only meta frames are checked further.
    if(frame->channel_id < IntercomChannelIdMax) return nullptr;
    if(frame->data_size != sizeof(IntercomMetaFrame)) return "meta frame of wrong size";
    const IntercomMetaFrame* meta = (const IntercomMetaFrame*)frame->data;
    if(meta->type == IntercomMetaFrameTypeChannelReady) {
        return meta->channel_id < IntercomChannelIdMax ? nullptr : "announcement of an unknown channel";
    }
    if(meta->type == IntercomMetaFrameTypeHeartbeat) return nullptr;
    return "unknown meta frame type";
}
