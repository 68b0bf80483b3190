// Co-processor information: the identity values (firmware version, MAC addresses,
// image signing and encryption) the co-processor reports once after start-up,
// kept in record "sl_info". Filled on the link's receive thread; read from any
// thread once ready, after which it never changes.
#pragma once

#include <stdbool.h>

#define RECORD_SL_INFO "sl_info"

typedef enum {
    SlInfoStatusOk = 0,
    SlInfoStatusNotReady = 1,
    SlInfoStatusNotFound = 2,
} SlInfoStatus;

// A security property as far as the co-processor told it. Unknown until the data is
// ready or when the key is missing: never read it as "not enforced".
typedef enum {
    SlInfoSecurityUnknown = 0,
    SlInfoSecurityEnforced = 1,
    SlInfoSecurityNotEnforced = 2,
} SlInfoSecurity;

typedef void (*SlInfoCallback)(const char* key, const char* value, bool is_last, void* context);

// Ok with a text that stays valid for the rest of the run; the first record with
// the key wins.
SlInfoStatus sl_info_get_value(const char* key, const char** value);
// Calls back once per record in arrival order; NotReady before the last record.
SlInfoStatus sl_info_get_values(SlInfoCallback callback, void* context);
// "sl_nwp_signature", "sl_m4_signature", "sl_m4_encrypt" ("true": enforced) and
// "sl_nwp_encrypt" ("none": not encrypted).
SlInfoSecurity sl_info_get_security(const char* key);

// Start-up hook: creates the record and opens the channel.
void sl_info_on_system_start(void);
