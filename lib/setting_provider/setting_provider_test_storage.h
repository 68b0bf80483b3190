// A storage service over a temporary host card for tests that need real files,
// plus host-side access to the card. One service per test program; death-test
// children find the same card through the environment.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "fat_host.h"
#include "mivo/core/core.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace sp_test {

// One storage service for the whole program; death-test children find the same
// card through the environment.
inline std::string card_dir() {
    static std::string dir = [] {
        const char* inherited = getenv("SETTING_PROVIDER_TEST_CARD");
        std::string path;
        if(inherited) {
            path = inherited;
        } else {
            char pattern[] = "/tmp/setting_provider_test_XXXXXX";
            path = mkdtemp(pattern);
            setenv("SETTING_PROVIDER_TEST_CARD", path.c_str(), 1);
        }
        mkdir((path + "/bkp").c_str(), 0755);
        mkdir((path + "/ext").c_str(), 0755);
        FatHostConfig config = {strdup(path.c_str()), 0, 0};
        fat_host_configure(&config);
        MivoThread* thread = mivo_thread_alloc_ex(
            "StorageSrv", 8192,
            [](void*) -> int32_t {
                Storage* storage = storage_app_alloc(nullptr);
                mivo_record_create(RECORD_STORAGE, storage);
                storage_app_run(storage);
            },
            nullptr);
        mivo_thread_start(thread);
        return path;
    }();
    return dir;
}

inline std::string host_path(const std::string& path) {
    return card_dir() + path; // "/ext/..." maps to "<card>/ext/..."
}

inline std::string read_host(const std::string& path) {
    std::ifstream file(host_path(path), std::ios::binary);
    if(!file) return "<absent>";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_host(const std::string& path, const std::string& text) {
    std::string full = host_path(path);
    for(size_t slash = card_dir().size() + 1; (slash = full.find('/', slash + 1)) != std::string::npos;) {
        mkdir(full.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

inline std::string compact(const std::string& text) {
    cJSON* json = cJSON_Parse(text.c_str());
    if(!json) return "<unparsable>";
    char* printed = cJSON_PrintUnformatted(json);
    std::string result = printed;
    cJSON_free(printed);
    cJSON_Delete(json);
    return result;
}

// Runs `body` in a thread with application id "sp_test" (the "/data" alias needs one).
template <typename F> void in_app_thread(F body, const char* appid = "sp_test") {
    MivoThread* thread = mivo_thread_alloc_ex(
        "SpTest", 8192,
        [](void* context) -> int32_t {
            (*static_cast<F*>(context))();
            return 0;
        },
        &body);
    mivo_thread_set_appid(thread, appid);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    // Not freed: the reaper still reads the thread after waking the join (it reads
    // state_callback after port_wake_all), so a free here races with it.
}

} // namespace sp_test
