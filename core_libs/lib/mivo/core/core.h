// The core runtime in one include, plus its start-up: mivo_init brings up thread
// bookkeeping, the log, the record registry and the timer task before the kernel
// runs; mivo_run hands the processor to the kernel and never returns.
#pragma once

#include "mivo/core/base.h"
#include "mivo/core/check.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mutex.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/request.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/state.h"
#include "mivo/core/stream_buffer.h"
#include "mivo/core/string.h"
#include "mivo/core/thread.h"
#include "mivo/core/timer.h"

void mivo_init(void);
[[noreturn]] void mivo_run(void);
