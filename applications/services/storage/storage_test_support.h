// For tests of other modules that need real files: a storage service on whatever
// card the FAT seam is configured with, published under its record, with the
// settings library's file layer registered on it.
#pragma once

#include "mivo/core/core.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace storage_test {

// Starts a service and creates RECORD_STORAGE. The service loop never ends: after
// unpublish() the thread stays behind, idle, and a later publish() starts another.
inline void publish() {
    storage_setting_files_register();
    Storage* storage = storage_app_alloc(nullptr);
    MivoThread* thread = mivo_thread_alloc_ex(
        "StorageSrv", 8192, [](void* context) -> int32_t { storage_app_run(static_cast<Storage*>(context)); }, storage);
    mivo_thread_start(thread);
    mivo_record_create(RECORD_STORAGE, storage);
}

// Removes the record; false while a client still holds it.
inline bool unpublish() {
    return mivo_record_destroy(RECORD_STORAGE);
}

} // namespace storage_test
