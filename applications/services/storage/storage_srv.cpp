// The service entry the boot table starts: gives the settings library its file
// layer, waits for the power service's record, then runs the storage service for
// the rest of the run time.
#include "power/power.h"
#include "storage/storage_internal.h"

int32_t storage_srv(void*) {
    // Before the first wait, so that start-up hooks allocating settings find it.
    storage_setting_files_register();
    Power* power = (Power*)mivo_record_open(RECORD_POWER);
    Storage* storage = storage_app_alloc(power_get_pubsub(power));
    mivo_record_create(RECORD_STORAGE, storage);
    storage_posix_init(storage);
    storage_app_run(storage);
}
