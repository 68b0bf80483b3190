// Control socket of the simulated board. One thread accepts clients and serves
// them one line at a time; a bad line gets an error object, never a crash.
#include "mivo_hal/host_control.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/log.h"
#include "mivo_hal/host_config.h"

#define TAG "HostControl"

namespace {

struct Entry {
    HostControlHandler handler;
    void* context;
};

std::mutex registry_mutex;
std::map<std::string, Entry> registry;
std::once_flag started;

std::string handle_line(const std::string& line) {
    cJSON* request = cJSON_Parse(line.c_str());
    cJSON* reply = cJSON_CreateObject();
    const cJSON* command = request ? cJSON_GetObjectItemCaseSensitive(request, "cmd") : nullptr;
    if(!cJSON_IsString(command)) {
        cJSON_AddStringToObject(reply, "error", "expected an object with a \"cmd\" text");
    } else {
        Entry entry{nullptr, nullptr};
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            auto it = registry.find(command->valuestring);
            if(it != registry.end()) entry = it->second;
        }
        if(entry.handler == nullptr) {
            cJSON_AddStringToObject(reply, "error", "unknown command");
        } else if(entry.handler(request, reply, entry.context)) {
            if(!cJSON_HasObjectItem(reply, "ok")) cJSON_AddBoolToObject(reply, "ok", true);
        } else if(!cJSON_HasObjectItem(reply, "error")) {
            cJSON_AddStringToObject(reply, "error", "failed");
        }
    }
    char* text = cJSON_PrintUnformatted(reply);
    std::string out = text ? text : "{}";
    cJSON_free(text);
    cJSON_Delete(reply);
    cJSON_Delete(request);
    return out + "\n";
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while(done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if(n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void serve_client(int fd) {
    std::string buffer;
    char chunk[4096];
    for(;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if(n <= 0) break;
        buffer.append(chunk, (size_t)n);
        // A client that never sends a line feed cannot make us hold unlimited data.
        if(buffer.size() > (1U << 20)) break;
        size_t end;
        while((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if(!write_all(fd, handle_line(line))) {
                close(fd);
                return;
            }
        }
    }
    close(fd);
}

void listen_loop(int listener) {
    for(;;) {
        int fd = accept(listener, nullptr, nullptr);
        if(fd < 0) continue;
        std::thread(serve_client, fd).detach();
    }
}

} // namespace

void host_control_register(const char* command, HostControlHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry[command] = Entry{handler, context};
}

void host_control_start(void) {
    std::call_once(started, [] {
        char path[512];
        if(!host_state_path(path, sizeof(path), "board.sock")) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if(strlen(path) >= sizeof(address.sun_path)) {
            MIVO_LOG_E(TAG, "Socket path too long: %s", path);
            return;
        }
        strcpy(address.sun_path, path);
        unlink(path);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(listener < 0 || bind(listener, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 8) != 0) {
            MIVO_LOG_E(TAG, "Cannot listen on %s", path);
            if(listener >= 0) close(listener);
            return;
        }
        std::thread(listen_loop, listener).detach();
    });
}
