/*
 * Runs the back panel as an event-loop service with two packed frame buffers. Callers pack frames
 * into draw_buffer under buffers_mutex and raise a swap event. The loop thread swaps the buffers,
 * marks the send buffer dirty, and writes it to the panel only when the panel's frame-sync
 * callback raises kEventFrameSync. Contrast and sleep requests store their value under
 * property_mutex and raise their own event, which the loop turns into panel commands.
 * back_display_alloc brings the panel up before the loop runs, and back_display_free must come
 * after the loop ends.
 */
#include "back_display/back_display_internal.h"

#include <string.h>

#include <initializer_list>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_back_panel.h"

#define TAG "BackDisplay"

namespace {

// Loop events, handled in this order by on_events.
constexpr uint32_t kEventSwap = 1U << 0;
constexpr uint32_t kEventFrameSync = 1U << 1;
constexpr uint32_t kEventContrast = 1U << 2;
constexpr uint32_t kEventSleep = 1U << 4;

constexpr uint8_t kCmdColumnWindow = 0x21;
constexpr uint8_t kCmdRowWindow = 0x22;
constexpr uint8_t kCmdContrast = 0x81;
constexpr uint8_t kCmdResumeToMemory = 0xA4;
constexpr uint8_t kCmdMultiplex = 0xA8;
constexpr uint8_t kCmdDisplayOff = 0xAE;
constexpr uint8_t kCmdDisplayOn = 0xAF;
// Two pixels share a byte, so a 160-pixel row spans controller columns 0..79.
constexpr uint8_t kLastColumn = BACK_DISPLAY_WIDTH / 2 - 1;
// The controller addresses 160 rows; the glass shows the first 80.
constexpr uint8_t kLastRow = 159;

} // namespace

struct BackDisplaySrv {
    MivoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_PACKED_SIZE];
    // Guards which buffer is which and `drawn`: draw_buffer is written by callers
    // under it, and only the service swaps. send_buffer is then the service's alone.
    MivoMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    // A frame was packed into draw_buffer since the last swap. Swap events can
    // outnumber frames (one raised while the loop was already swapping for the same
    // frame); swapping without a frame would send an old one.
    bool drawn;
    bool dirty;                // service thread only
    MivoMutex* property_mutex; // guards sensor_contrast and sleep_holders
    uint8_t sensor_contrast;
    uint32_t sleep_holders;
};

namespace {

void panel_command(std::initializer_list<uint8_t> bytes) {
    back_panel_write_command(bytes.begin(), bytes.size());
}

void panel_send_frame(const uint8_t* packed) {
    // The window is reset before every frame so data lands from the top-left. The 6400 packed
    // bytes, at 80 bytes per row, fill rows 0..79 of the 160-row window, which are the rows the
    // glass shows.
    panel_command({kCmdColumnWindow, 0, kLastColumn, kCmdRowWindow, 0, kLastRow});
    back_panel_write_data(packed, BACK_DISPLAY_PACKED_SIZE);
}

void panel_init(const uint8_t* black) {
    back_panel_set_supply(true);
    // Multiplex is set to BACK_DISPLAY_HEIGHT - 1, which is 79.
    panel_command({kCmdDisplayOff, kCmdMultiplex, BACK_DISPLAY_HEIGHT - 1, kCmdResumeToMemory});
    // Clear all of the controller's memory, not only the visible rows: rows past
    // the glass can come into view with another start line.
    panel_command({kCmdColumnWindow, 0, kLastColumn, kCmdRowWindow, 0, kLastRow});
    // Each write covers 80 rows of 80 bytes, so two writes of the black frame fill all 160 rows of
    // the window.
    back_panel_write_data(black, BACK_DISPLAY_PACKED_SIZE);
    back_panel_write_data(black, BACK_DISPLAY_PACKED_SIZE);
    panel_command({kCmdDisplayOn});
}

// Only raises an event, so the frame itself is sent on the service thread rather than from the
// panel driver's callback.
void on_frame_sync(void* context) {
    BackDisplaySrv* bd = (BackDisplaySrv*)context;
    mivo_event_loop_set_custom_event(bd->event_loop, kEventFrameSync);
}

// Swap is handled before frame sync so that a draw and an edge in the same batch send the newest
// frame. send_buffer is read after buffers_mutex is released, since callers only write
// draw_buffer.
void on_events(uint32_t events, void* context) {
    BackDisplaySrv* bd = (BackDisplaySrv*)context;
    if(events & kEventSwap) {
        mivo_check(mivo_mutex_acquire(bd->buffers_mutex, MivoWaitForever) == MivoStatusOk);
        if(bd->drawn) {
            uint8_t* sent = bd->send_buffer;
            bd->send_buffer = bd->draw_buffer;
            bd->draw_buffer = sent;
            bd->drawn = false;
            bd->dirty = true;
        }
        mivo_mutex_release(bd->buffers_mutex);
    }
    // dirty keeps an edge with no new frame from resending. Frames are sent regardless of
    // sleep_holders, so the panel's memory holds the newest frame when it wakes.
    if((events & kEventFrameSync) && bd->dirty) {
        panel_send_frame(bd->send_buffer);
        bd->dirty = false;
    }
    // Values are read under property_mutex, so each command carries the value stored by the call
    // that raised the event, or a newer one.
    if(events & (kEventContrast | kEventSleep)) {
        mivo_check(mivo_mutex_acquire(bd->property_mutex, MivoWaitForever) == MivoStatusOk);
        if(events & kEventContrast) panel_command({kCmdContrast, bd->sensor_contrast});
        // Any nonzero holder count keeps the display off; only a count back at zero turns it on.
        if(events & kEventSleep) panel_command({bd->sleep_holders > 0 ? kCmdDisplayOff : kCmdDisplayOn});
        mivo_mutex_release(bd->property_mutex);
    }
}

} // namespace

// Example: pixels 0xAB and 0xCD give 0xCA. The lower four bits of each pixel are dropped, not
// rounded.
void back_display_pack(const uint8_t frame[BACK_DISPLAY_FRAME_SIZE], uint8_t packed[BACK_DISPLAY_PACKED_SIZE]) {
    for(size_t i = 0; i < BACK_DISPLAY_PACKED_SIZE; i++) {
        packed[i] = (uint8_t)((frame[2 * i] >> 4) | (frame[2 * i + 1] & 0xF0));
    }
}

BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* bd = (BackDisplaySrv*)mivo_malloc(sizeof(BackDisplaySrv));
    // Zeroing makes both buffers black, sets drawn and dirty to false, and starts sleep_holders at
    // zero.
    memset(bd, 0, sizeof(*bd));
    bd->event_loop = mivo_event_loop_alloc();
    bd->buffers_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    bd->property_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    bd->send_buffer = bd->data[0];
    bd->draw_buffer = bd->data[1];
    bd->sensor_contrast = BACK_DISPLAY_CONTRAST_DEFAULT;
    mivo_event_loop_set_custom_event_callback(bd->event_loop, on_events, bd);
    // send_buffer is still all zeros here, so it serves as the black frame that panel_init clears
    // with.
    panel_init(bd->send_buffer);
    panel_command({kCmdContrast, bd->sensor_contrast});
    back_panel_set_frame_sync_callback(on_frame_sync, bd);
    return bd;
}

void back_display_run(BackDisplaySrv* bd) {
    mivo_event_loop_run(bd->event_loop);
}

void back_display_stop(BackDisplaySrv* bd) {
    mivo_event_loop_stop(bd->event_loop);
}

void back_display_free(BackDisplaySrv* bd) {
    // Detached first so that a frame-sync edge cannot raise an event on a loop being freed.
    back_panel_set_frame_sync_callback(nullptr, nullptr);
    mivo_event_loop_free(bd->event_loop);
    mivo_mutex_free(bd->buffers_mutex);
    mivo_mutex_free(bd->property_mutex);
    mivo_free(bd);
}

uint32_t back_display_get_sleep_holders(BackDisplaySrv* bd) {
    mivo_check(mivo_mutex_acquire(bd->property_mutex, MivoWaitForever) == MivoStatusOk);
    uint32_t holders = bd->sleep_holders;
    mivo_mutex_release(bd->property_mutex);
    return holders;
}

void back_display_draw(BackDisplaySrv* bd, const uint8_t data[BACK_DISPLAY_FRAME_SIZE]) {
    mivo_check(bd != nullptr && data != nullptr);
    // Packing under buffers_mutex keeps the loop from swapping draw_buffer away mid-pack. Drawing
    // again before a swap overwrites the earlier frame, so only the newest is sent.
    mivo_check(mivo_mutex_acquire(bd->buffers_mutex, MivoWaitForever) == MivoStatusOk);
    back_display_pack(data, bd->draw_buffer);
    bd->drawn = true;
    mivo_mutex_release(bd->buffers_mutex);
    // Raised after the release. Extra swap events find drawn false and do nothing.
    mivo_event_loop_set_custom_event(bd->event_loop, kEventSwap);
}

uint16_t back_display_get_width(BackDisplaySrv* bd) {
    (void)bd;
    return BACK_DISPLAY_WIDTH;
}

uint16_t back_display_get_height(BackDisplaySrv* bd) {
    (void)bd;
    return BACK_DISPLAY_HEIGHT;
}

void back_display_set_contrast(BackDisplaySrv* bd, uint8_t contrast) {
    mivo_check(mivo_mutex_acquire(bd->property_mutex, MivoWaitForever) == MivoStatusOk);
    bd->sensor_contrast = contrast;
    mivo_mutex_release(bd->property_mutex);
    mivo_event_loop_set_custom_event(bd->event_loop, kEventContrast);
}

void back_display_sleep_mode(BackDisplaySrv* bd, bool sleep) {
    mivo_check(mivo_mutex_acquire(bd->property_mutex, MivoWaitForever) == MivoStatusOk);
    if(sleep) {
        // Each true call adds one holder and needs one matching false call to remove it.
        bd->sleep_holders++;
    } else if(bd->sleep_holders > 0) {
        bd->sleep_holders--;
    } else {
        // A wrapped count would keep the panel asleep for good.
        MIVO_LOG_E(TAG, "Wake request without a sleep holder");
    }
    mivo_mutex_release(bd->property_mutex);
    // Raised even when the count did not change; the loop sends on or off from the current count.
    mivo_event_loop_set_custom_event(bd->event_loop, kEventSleep);
}

int32_t back_display_srv(void* p) {
    (void)p;
    // The record is published only after alloc has brought the panel up.
    mivo_thread_set_current_priority(MivoThreadPriorityHigh);
    BackDisplaySrv* bd = back_display_alloc();
    mivo_record_create(RECORD_BACK_DISPLAY, bd);
    back_display_run(bd);
    return 0;
}
