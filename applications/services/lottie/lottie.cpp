// The lottie service. Requests arrive as messages and are answered one at a time;
// each task plays on a timer of the service's own loop, so rendering and the frame
// callbacks never overlap a request. Files come from storage (a service that never
// waits on this one) and are checked before anything divides by their timing.
#include "lottie/lottie.h"

#include <math.h>

#include "lottie/lottie_internal.h"
#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/record.h"
#include "mivo/core/request.h"
#include "mivo/core/thread.h"
#include "mivo_hal/mivo_hal_vector_anim.h"

#define TAG "Lottie"

// All fields: service thread only.
struct LottieTask {
    Lottie* lottie;
    // Next task in the service's singly linked list; task_alloc pushes new tasks at the head.
    LottieTask* next;
    LottieFrameCallback callback;
    void* context;
    MivoHalVectorAnim* anim; // null until a source is set
    // Copied by set_src with fps set to frame_count / duration_s, so 30 frames in 0.5 s give 60
    // fps.
    LottieInfo info;
    uint8_t* pixels; // width * height * 4
    // Periodic timer on the service loop, allocated with the task and stopped whenever its
    // animation is dropped.
    MivoEventLoopTimer* timer;
    float position;     // in frames, below frame_count
    uint32_t last_tick; // when the position was last moved on
};

struct Lottie {
    MivoThreadId thread_id; // the service thread, which must never wait on itself
    MivoEventLoop* event_loop;
    // Requests from other threads arrive here; on_message takes one message per input event.
    MivoMessageQueue* queue;
    Storage* storage;
    LottieTask* tasks; // service thread only
};

namespace {

// One type per public task function; handle dispatches on it.
typedef enum {
    LottieMessageTypeTaskAlloc,
    LottieMessageTypeTaskFree,
    LottieMessageTypeSetSrc,
    LottieMessageTypeOverrideSlot,
    LottieMessageTypeGetInfo,
    LottieMessageTypeStart,
} LottieMessageType;

// The answer fields point into the caller's frame: written only between a
// successful take and the completion.
typedef struct {
    LottieMessageType type;
    MivoRequest* request;
    LottieTask* task;
    // Only the member for the message type is filled; TaskFree and Start carry none and use task
    // alone.
    union {
        struct {
            LottieFrameCallback callback;
            void* context;
            LottieTask** task;
        } alloc;
        const char* path;
        const char* slot_json;
        LottieInfo* info;
    } data;
    // Every caller points this at a bool it initialised to false; handle writes it only when it is
    // non-null.
    bool* result;
} LottieMessage;

// Reads a whole file; null (logged) when it cannot be read or is too large.
char* read_file(Storage* storage, const char* path, size_t* length) {
    // The File is freed on every path, but closed only when it opened.
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_W(TAG, "%s: %s", path, storage_file_get_error_desc(file));
    } else {
        uint64_t size = storage_file_size(file);
        // Empty files and files above LOTTIE_MAX_FILE_SIZE are refused before anything is
        // allocated, so the size also fits the size_t casts below.
        if(size == 0 || size > LOTTIE_MAX_FILE_SIZE) {
            MIVO_LOG_W(TAG, "%s: size %lu refused", path, (unsigned long)size);
        } else {
            // The buffer has no terminator; its length goes out through length and on to the
            // loader.
            text = (char*)mivo_malloc((size_t)size);
            // A short read counts as failure, so only a complete file is ever returned.
            if(storage_file_read(file, text, (size_t)size) != size) {
                MIVO_LOG_W(TAG, "%s: read failed", path);
                mivo_free(text);
                text = nullptr;
            } else {
                *length = (size_t)size;
            }
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    return text;
}

void stop_task(LottieTask* task) {
    mivo_event_loop_timer_stop(task->timer);
}

// Used both when a source is replaced and when a task is freed, so anim and pixels may still be
// null here.
void drop_animation(LottieTask* task) {
    stop_task(task);
    mivo_hal_vector_anim_free(task->anim);
    mivo_free(task->pixels);
    task->anim = nullptr;
    task->pixels = nullptr;
}

// The new animation is checked in full before the old one is dropped, so a refused file leaves the
// task with what it had.
bool set_src(LottieTask* task, const char* path) {
    size_t length = 0;
    char* text = read_file(task->lottie->storage, path, &length);
    if(!text) return false;
    MivoHalVectorAnim* anim = mivo_hal_vector_anim_load(text, length);
    mivo_free(text);
    if(!anim) {
        MIVO_LOG_W(TAG, "%s: not an animation", path);
        return false;
    }
    MivoHalVectorAnimInfo info = mivo_hal_vector_anim_get_info(anim);
    // fps and the wrap divide by these.
    bool timing_ok = info.frame_count > 0 && info.duration_s > 0 && isfinite(info.duration_s);
    // The product is taken in 64 bits so large sides cannot wrap below the limit; at most 512 *
    // 512 pixels pass.
    bool size_ok = info.width > 0 && info.height > 0 && (uint64_t)info.width * info.height <= LOTTIE_MAX_PIXELS;
    if(!timing_ok || !size_ok) {
        MIVO_LOG_W(TAG, "%s: %lux%lu, %lu frames in %.3f s refused", path, (unsigned long)info.width,
            (unsigned long)info.height, (unsigned long)info.frame_count, (double)info.duration_s);
        mivo_hal_vector_anim_free(anim);
        return false;
    }
    // Dropping the old animation also stops the timer, so a new source needs lottie_task_start
    // again.
    drop_animation(task);
    task->anim = anim;
    task->info = {info.width, info.height, info.frame_count, info.duration_s, info.frame_count / info.duration_s};
    // Four zeroed bytes per pixel; size_ok has already bounded the product.
    task->pixels = (uint8_t*)mivo_calloc((size_t)info.width * info.height, 4);
    task->position = 0;
    return true;
}

// Truncates 1000 / fps: 60 fps gives 16 ms and 40 fps 25 ms; above 1000 fps it would be 0, so 1 ms
// is the floor.
uint32_t period_ms(const LottieTask* task) {
    uint32_t period = (uint32_t)(1000.0f / task->info.fps);
    return period > 0 ? period : 1;
}

void on_tick(void* context) {
    auto* task = (LottieTask*)context;
    uint32_t now = mivo_get_tick();
    uint32_t elapsed_ms = now - task->last_tick; // wraps with the tick
    task->last_tick = now;
    float frames = (float)task->info.frame_count;
    // Moves by the real elapsed time rather than one frame per tick, so a late tick catches up: 10
    // frames at 10 fps, position 2, 400 ms later gives 6; a position of 9.6 rounds to 10, which
    // the modulo below turns into frame 0.
    task->position = fmodf(task->position + elapsed_ms / 1000.0f * task->info.fps, frames);
    // Rounding may reach frame_count, which is frame 0 again.
    uint32_t frame = (uint32_t)lroundf(task->position) % task->info.frame_count;
    uint32_t width = task->info.width, height = task->info.height;
    // Renders into the task's own buffer with a stride of width * 4 bytes, the same buffer the
    // callback then receives.
    mivo_hal_vector_anim_render(task->anim, frame, task->pixels, width, height, width * 4);
    task->callback(task->pixels, width, height, frame, task->context);
}

// Resetting last_tick makes the first tick count only the time since start, not since the source
// was loaded.
bool start(LottieTask* task) {
    if(!task->anim) return false;
    task->last_tick = mivo_get_tick();
    mivo_event_loop_timer_start(task->timer, period_ms(task));
    return true;
}

// The task starts with no animation and its timer not started; it joins the head of the list that
// task_free and lottie_free walk.
LottieTask* task_alloc(Lottie* lottie, LottieFrameCallback callback, void* context) {
    auto* task = (LottieTask*)mivo_calloc(1, sizeof(LottieTask));
    task->lottie = lottie;
    task->callback = callback;
    task->context = context;
    task->timer = mivo_event_loop_timer_alloc(lottie->event_loop, on_tick, MivoEventLoopTimerTypePeriodic, task);
    task->next = lottie->tasks;
    lottie->tasks = task;
    return task;
}

// Walks a pointer to each link, so removing the head needs no special case; drop_animation stops
// the timer before it is freed.
void task_free(Lottie* lottie, LottieTask* task) {
    LottieTask** link = &lottie->tasks;
    while(*link && *link != task) link = &(*link)->next;
    mivo_check(*link == task); // a task of this service, freed once
    *link = task->next;
    drop_animation(task);
    mivo_event_loop_timer_free(task->timer);
    mivo_free(task);
}

// Runs on the service thread only for a request it has taken; result stays true for TaskAlloc and
// TaskFree, which cannot fail here.
void handle(Lottie* lottie, LottieMessage* m) {
    bool result = true;
    switch(m->type) {
    case LottieMessageTypeTaskAlloc:
        *m->data.alloc.task = task_alloc(lottie, m->data.alloc.callback, m->data.alloc.context);
        break;
    case LottieMessageTypeTaskFree:
        task_free(lottie, m->task);
        break;
    case LottieMessageTypeSetSrc:
        result = set_src(m->task, m->data.path);
        break;
    case LottieMessageTypeOverrideSlot:
        // Without an animation there is nothing to override and set_slots is not called.
        result = m->task->anim != nullptr && mivo_hal_vector_anim_set_slots(m->task->anim, m->data.slot_json);
        if(!result) MIVO_LOG_W(TAG, "slot override not applied");
        break;
    case LottieMessageTypeGetInfo:
        // Only the copy made by set_src is returned, so the fields always describe the current
        // animation.
        result = m->task->anim != nullptr;
        if(result) *m->data.info = m->task->info;
        break;
    case LottieMessageTypeStart:
        result = start(m->task);
        break;
    }
    if(m->result) *m->result = result;
}

// Reads one message per loop event without waiting; a message whose caller already gave up is
// dropped unhandled, so its pointers into that caller's frame are never touched.
void on_message(void* object, void* context) {
    LottieMessage message;
    if(mivo_message_queue_get((MivoMessageQueue*)object, &message, 0) != MivoStatusOk) return;
    if(!mivo_request_take(message.request)) return; // the caller gave up
    handle((Lottie*)context, &message);
    // Completing only after handle has run means every answer field is written before the caller
    // goes on.
    mivo_request_complete(message.request);
}

// `message` and its answer storage live in the caller's frame.
bool call(Lottie* lottie, LottieMessage* message) {
    message->request = mivo_request_alloc(lottie->thread_id);
    // On timeout false is returned without reading result; a request completed unhandled by
    // lottie_free leaves the false its caller set.
    if(mivo_request_post_and_wait(message->request, lottie->queue, message, LOTTIE_REQUEST_TIMEOUT_MS) !=
        MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %d timed out", (int)message->type);
        return false;
    }
    return *message->result;
}

} // namespace

// Records the calling thread as the service thread, so it must be called on the thread that then
// runs the loop; each queue slot holds a whole LottieMessage copy.
Lottie* lottie_alloc(Storage* storage) {
    auto* lottie = (Lottie*)mivo_calloc(1, sizeof(Lottie));
    lottie->thread_id = mivo_thread_get_current_id();
    lottie->storage = storage;
    lottie->event_loop = mivo_event_loop_alloc();
    lottie->queue = mivo_message_queue_alloc(LOTTIE_MESSAGE_QUEUE_SIZE, sizeof(LottieMessage));
    // on_message receives the queue as object and this service as context.
    mivo_event_loop_subscribe_message_queue(
        lottie->event_loop, lottie->queue, MivoEventLoopEventIn, on_message, lottie);
    return lottie;
}

void lottie_run(Lottie* lottie) {
    mivo_event_loop_run(lottie->event_loop);
}

void lottie_stop(Lottie* lottie) {
    mivo_event_loop_stop(lottie->event_loop);
}

void lottie_free(Lottie* lottie) {
    while(lottie->tasks) task_free(lottie, lottie->tasks);
    mivo_event_loop_unsubscribe(lottie->event_loop, lottie->queue);
    // Requests still queued are answered as failed, so no caller waits out its bound.
    LottieMessage message;
    while(mivo_message_queue_get(lottie->queue, &message, 0) == MivoStatusOk) {
        // These complete without handle, so their callers see the false they put in result.
        if(mivo_request_take(message.request)) mivo_request_complete(message.request);
    }
    mivo_message_queue_free(lottie->queue);
    mivo_event_loop_free(lottie->event_loop);
    mivo_free(lottie);
}

// The record is created only after the object exists, so any service that opens RECORD_LOTTIE gets
// one ready for requests.
int32_t lottie_srv(void* p) {
    (void)p;
    Lottie* lottie = lottie_alloc((Storage*)mivo_record_open(RECORD_STORAGE));
    mivo_record_create(RECORD_LOTTIE, lottie);
    lottie_run(lottie);
    return 0;
}

LottieTask* lottie_task_alloc(Lottie* lottie, LottieFrameCallback callback, void* context) {
    // Checked on the caller's thread, before anything is queued.
    mivo_check(callback != nullptr);
    LottieTask* task = nullptr;
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeTaskAlloc;
    message.data.alloc = {callback, context, &task};
    // The answer is ignored: task stays null unless handle wrote it, which gives the null the
    // header promises when no answer comes.
    call(lottie, &message);
    return task;
}

void lottie_task_free(Lottie* lottie, LottieTask* task) {
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeTaskFree;
    message.task = task;
    call(lottie, &message);
}

bool lottie_task_set_src(Lottie* lottie, LottieTask* task, const char* path) {
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeSetSrc;
    message.task = task;
    message.data.path = path;
    // path is read on the service thread while this call waits, so a temporary string of the
    // caller is enough.
    return call(lottie, &message);
}

bool lottie_task_override_slot(Lottie* lottie, LottieTask* task, const char* slot_json) {
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeOverrideSlot;
    message.task = task;
    message.data.slot_json = slot_json;
    // slot_json is used on the service thread while this call waits, so it only has to outlive the
    // call.
    return call(lottie, &message);
}

bool lottie_task_get_info(Lottie* lottie, LottieTask* task, LottieInfo* info) {
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeGetInfo;
    message.task = task;
    // info is written only when the task has an animation; otherwise it keeps what the caller put
    // there.
    message.data.info = info;
    return call(lottie, &message);
}

bool lottie_task_start(Lottie* lottie, LottieTask* task) {
    bool result = false;
    LottieMessage message = {};
    message.result = &result;
    message.type = LottieMessageTypeStart;
    // start fails without an animation, so a task needs a successful lottie_task_set_src first.
    message.task = task;
    return call(lottie, &message);
}
