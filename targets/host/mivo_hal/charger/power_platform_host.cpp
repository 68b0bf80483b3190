// Board services of the power service on the host: SD-card files are read from
// "<state>/sd", and resets end the program with the code the launcher restarts on.
#include "power/power_platform.h"

#include <stdio.h>
#include <string.h>

#include "mivo/core/log.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal.h"

#define TAG "PowerHost"

struct PowerFile {
    FILE* file;
};

namespace {

// Device paths are "/bkp/..." or "/ext/..."; nothing may climb out of the card.
bool map_path(const char* path, char* buffer, unsigned size) {
    if(strncmp(path, "/bkp/", 5) != 0 && strncmp(path, "/ext/", 5) != 0) return false;
    for(const char* part = path; (part = strstr(part, "..")) != nullptr; part += 2) {
        bool starts = part[-1] == '/';
        bool ends = part[2] == '/' || part[2] == '\0';
        if(starts && ends) return false;
    }
    char name[512];
    int length = snprintf(name, sizeof(name), "sd%s", path);
    if(length <= 0 || (unsigned)length >= sizeof(name)) return false;
    return host_state_path(buffer, size, name);
}

} // namespace

PowerFile* power_file_open(const char* path) {
    char host_path[768];
    if(!map_path(path, host_path, sizeof(host_path))) return nullptr;
    FILE* file = fopen(host_path, "rb");
    if(file == nullptr) return nullptr;
    auto* handle = new PowerFile{file};
    return handle;
}

size_t power_file_read(PowerFile* file, void* buffer, size_t size) {
    return fread(buffer, 1, size, file->file);
}

void power_file_close(PowerFile* file) {
    fclose(file->file);
    delete file;
}

void power_platform_coprocessor_reset(bool boot_loader) {
    // The co-processor simulator has no reset line to this program yet.
    MIVO_LOG_W(TAG, "Co-processor %s: no co-processor attached", boot_loader ? "boot loader" : "restart");
}

void power_platform_reset(void) {
    mivo_hal_reset();
}

void power_platform_enter_boot_loader(void) {
    // There is no boot loader on the host; starting again is the nearest thing.
    mivo_hal_reset();
}
