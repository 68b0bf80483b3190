// Inside the lottie service: the object built over a storage service, so tests can
// run it in a thread of their own and stop it.
#pragma once

#include "lottie/lottie.h"
#include "storage/storage.h"

#define LOTTIE_REQUEST_TIMEOUT_MS 5000U
#define LOTTIE_MESSAGE_QUEUE_SIZE 8U
// A Lottie document above this is refused instead of filling the heap.
#define LOTTIE_MAX_FILE_SIZE (256U * 1024U)
// Pictures above this many pixels are refused (the largest display is 160x80).
#define LOTTIE_MAX_PIXELS (512U * 512U)

// Call in the thread that will run the service; `storage` outlives it.
Lottie* lottie_alloc(Storage* storage);
// Runs the loop until lottie_stop (tests only; the device never stops).
void lottie_run(Lottie* lottie);
void lottie_stop(Lottie* lottie); // any thread
// Frees the service and any task still allocated. Service thread, after the loop.
void lottie_free(Lottie* lottie);
