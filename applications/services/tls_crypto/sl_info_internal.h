// Inside the co-processor information: the object without the link, so tests can
// feed records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tls_crypto/sl_info.h"

#define SL_INFO_TEXT_SIZE 129U
#define SL_INFO_RECORD_SIZE (2U * SL_INFO_TEXT_SIZE + 1U)
// More than the co-processor has to say; anything past it is dropped.
#define SL_INFO_MAX_RECORDS 32U

typedef struct SlInfo SlInfo;

SlInfo* sl_info_alloc(void);
void sl_info_free(SlInfo* sl_info);

// One record from the link's receive thread; a malformed one is refused with a log
// line. Returns whether it was kept.
bool sl_info_on_rx(SlInfo* sl_info, const uint8_t* data, size_t size);

SlInfoStatus sl_info_object_get_value(SlInfo* sl_info, const char* key, const char** value);
SlInfoStatus sl_info_object_get_values(SlInfo* sl_info, SlInfoCallback callback, void* context);
SlInfoSecurity sl_info_object_get_security(SlInfo* sl_info, const char* key);
