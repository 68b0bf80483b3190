// The service entry the boot table starts: waits for the power service's record,
// then runs the storage service for the rest of the run time.
#include "power/power.h"
#include "storage/storage_internal.h"

int32_t storage_srv(void*) {
    Power* power = (Power*)mivo_record_open(RECORD_POWER);
    Storage* storage = storage_app_alloc(power_get_pubsub(power));
    mivo_record_create(RECORD_STORAGE, storage);
    storage_posix_init(storage);
    storage_app_run(storage);
}
