/*
 * Collects the key and value texts the co-processor sends over the intercom channel, and answers
 * lookups once the record flagged last has come. Records pass from intercom_received to
 * sl_info_on_rx on the receive thread, which copies the texts into heap strings in arrival order.
 * Readers either go through the global set by the start-up hook or use an object directly. They
 * get NotReady until the last record; after that nothing changes.
 */
#include "tls_crypto/sl_info_internal.h"

#include <string.h>

#include <atomic>
#include <new>

#include "intercom/intercom.h"
#include "mivo/core/core.h"

#define TAG "SlInfo"

namespace {

struct SlInfoItem {
    char* key;
    char* value;
};

// The length comes from memchr, so it is at most SL_INFO_TEXT_SIZE - 1 = 128 bytes; the extra byte
// holds the terminator, so "abc" takes 4 bytes.
char* copy_text(const uint8_t* text, size_t length) {
    char* copy = (char*)mivo_malloc(length + 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

// The receive thread fills `items` and then sets `is_ready` (release); readers look
// at the items only after seeing it set (acquire), and nothing changes after that.
struct SlInfo {
    SlInfoItem items[SL_INFO_MAX_RECORDS];
    size_t count;
    bool closed; // the last record came; receive thread
    std::atomic<bool> is_ready;
};

SlInfo* sl_info_alloc(void) {
    SlInfo* sl_info = (SlInfo*)mivo_malloc(sizeof(SlInfo));
    // mivo_malloc hands back raw memory, so the atomic is constructed in place and starts false.
    new(&sl_info->is_ready) std::atomic<bool>(false);
    return sl_info;
}

void sl_info_free(SlInfo* sl_info) {
    for(size_t i = 0; i < sl_info->count; i++) {
        mivo_free(sl_info->items[i].key);
        mivo_free(sl_info->items[i].value);
    }
    mivo_free(sl_info);
}

bool sl_info_on_rx(SlInfo* sl_info, const uint8_t* data, size_t size) {
    // A record is a key field, a value field and one flag byte, 129 + 129 + 1 = 259 bytes; any
    // other size is refused before a byte is read.
    if(size != SL_INFO_RECORD_SIZE) {
        MIVO_LOG_W(TAG, "Dropped a record of %u bytes", (unsigned)size);
        return false;
    }
    // This is checked before parsing, so nothing after the last record is looked at, malformed or
    // not.
    if(sl_info->closed) {
        MIVO_LOG_W(TAG, "Dropped a record after the last one");
        return false;
    }
    const uint8_t* key = data;
    const uint8_t* value = data + SL_INFO_TEXT_SIZE;
    bool is_last = data[2 * SL_INFO_TEXT_SIZE] != 0;
    // Each text must end inside its own field, and the position of its NUL also gives the copy
    // length.
    const void* key_end = memchr(key, 0, SL_INFO_TEXT_SIZE);
    const void* value_end = memchr(value, 0, SL_INFO_TEXT_SIZE);
    bool kept = false;
    if(!key_end || !value_end) {
        MIVO_LOG_W(TAG, "Dropped a record with an unterminated text");
    } else if(sl_info->count == SL_INFO_MAX_RECORDS) {
        MIVO_LOG_W(TAG, "Dropped a record over the limit of %u", (unsigned)SL_INFO_MAX_RECORDS);
    } else {
        SlInfoItem& item = sl_info->items[sl_info->count];
        item.key = copy_text(key, (size_t)((const uint8_t*)key_end - key));
        item.value = copy_text(value, (size_t)((const uint8_t*)value_end - value));
        sl_info->count++;
        kept = true;
    }
    // A refused last record still ends the data: what came is all there will be.
    if(is_last) {
        // closed is set and the items were written before the release store, so a reader that sees
        // is_ready also sees every item and the count.
        sl_info->closed = true;
        MIVO_LOG_I(TAG, "Data ready");
        sl_info->is_ready.store(true, std::memory_order_release);
    }
    return kept;
}

SlInfoStatus sl_info_object_get_value(SlInfo* sl_info, const char* key, const char** value) {
    mivo_check(key != nullptr && value != nullptr);
    if(!sl_info || !sl_info->is_ready.load(std::memory_order_acquire)) return SlInfoStatusNotReady;
    // This is a linear search with exact strcmp, so the first item with the key wins; the pointer
    // handed back is the item's own string.
    for(size_t i = 0; i < sl_info->count; i++) {
        if(strcmp(sl_info->items[i].key, key) == 0) {
            *value = sl_info->items[i].value;
            return SlInfoStatusOk;
        }
    }
    return SlInfoStatusNotFound;
}

SlInfoStatus sl_info_object_get_values(SlInfo* sl_info, SlInfoCallback callback, void* context) {
    mivo_check(callback != nullptr);
    if(!sl_info || !sl_info->is_ready.load(std::memory_order_acquire)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < sl_info->count; i++) {
        // is_last is true only for the final item, for example on i = 2 when there are 3 items;
        // with no items nothing is called and the result is still Ok.
        callback(sl_info->items[i].key, sl_info->items[i].value, i + 1 == sl_info->count, context);
    }
    return SlInfoStatusOk;
}

SlInfoSecurity sl_info_object_get_security(SlInfo* sl_info, const char* key) {
    const char* value = nullptr;
    if(sl_info_object_get_value(sl_info, key, &value) != SlInfoStatusOk) return SlInfoSecurityUnknown;
    // For this key only, an empty value is Unknown, "none" is NotEnforced and any other text
    // counts as Enforced.
    if(strcmp(key, "sl_nwp_encrypt") == 0) {
        if(value[0] == '\0') return SlInfoSecurityUnknown;
        return strcmp(value, "none") == 0 ? SlInfoSecurityNotEnforced : SlInfoSecurityEnforced;
    }
    // Other keys need exactly "true" or "false"; a MAC address or an empty text falls through to
    // Unknown.
    if(strcmp(value, "true") == 0) return SlInfoSecurityEnforced;
    if(strcmp(value, "false") == 0) return SlInfoSecurityNotEnforced;
    return SlInfoSecurityUnknown;
}

namespace {

// Set once by the start-up hook; before that every lookup is NotReady.
std::atomic<SlInfo*> g_sl_info{nullptr};

void intercom_received(const uint8_t* data, size_t size, void* context) {
    sl_info_on_rx((SlInfo*)context, data, size);
}

} // namespace

SlInfoStatus sl_info_get_value(const char* key, const char** value) {
    return sl_info_object_get_value(g_sl_info.load(), key, value);
}

SlInfoStatus sl_info_get_values(SlInfoCallback callback, void* context) {
    return sl_info_object_get_values(g_sl_info.load(), callback, context);
}

SlInfoSecurity sl_info_get_security(const char* key) {
    return sl_info_object_get_security(g_sl_info.load(), key);
}

void sl_info_on_system_start(void) {
    SlInfo* sl_info = sl_info_alloc();
    // The object exists and is published before the channel opens, so it is in place before the
    // first record can arrive.
    g_sl_info = sl_info;
    mivo_record_create(RECORD_SL_INFO, sl_info);
    MIVO_LOG_D(TAG, "Waiting for data...");
    Intercom* intercom = (Intercom*)mivo_record_open(RECORD_INTERCOM);
    intercom_channel_open(intercom, IntercomChannelIdSlInfo, intercom_received, sl_info);
    mivo_record_close(RECORD_INTERCOM);
}
