// Control socket of the simulated board. One thread accepts clients and starts a
// thread per client, up to a cap; each client is served one line at a time. A bad
// line gets an error object, never a crash, and a client over the cap or without a
// thread to serve it is told so and closed.
#include "mivo_hal/host_control.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "mivo/core/log.h"
#include "mivo_hal/host_config.h"

#define TAG "HostControl"

namespace {

// Limit on clients being served at once. listen_loop raises `clients` for each accepted socket,
// and serve_client lowers it when its socket closes. The seventeenth concurrent client is refused.
constexpr unsigned kMaxClients = 16;
// A client that never ends its line cannot make us hold more than this.
constexpr size_t kMaxLine = 64 * 1024;
// After a failed accept (out of descriptors, say), instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// What the registry keeps for one command. `fields` and `help` are stored as pointers, so their
// text must outlive the registration.
struct Entry {
    const char* fields;
    const char* help;
    HostControlHandler handler;
    void* context;
};

std::mutex registry_mutex;
// A std::map, so help lists the commands sorted by name.
std::map<std::string, Entry> registry; // guarded by registry_mutex
std::once_flag started;
// Raised by the accept thread and lowered by every client thread, hence atomic.
std::atomic<unsigned> clients{0};

// Splits each command's space-separated field list into a JSON array; for example "count name"
// becomes ["count","name"]. It takes registry_mutex itself, so it must never be called while that
// lock is held.
bool help(const cJSON*, cJSON* reply, void*) {
    cJSON* list = cJSON_AddArrayToObject(reply, "commands");
    std::lock_guard<std::mutex> lock(registry_mutex);
    for(const auto& [name, entry] : registry) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "cmd", name.c_str());
        cJSON* fields = cJSON_AddArrayToObject(item, "fields");
        const char* at = entry.fields;
        while(*at) {
            size_t length = strcspn(at, " ");
            if(length) cJSON_AddItemToArray(fields, cJSON_CreateString(std::string(at, length).c_str()));
            // Steps past the word and one following space. At the final word at[length] is the
            // terminator, so the loop ends there. Empty words from doubled spaces are skipped by
            // the check above.
            at += length + (at[length] == ' ');
        }
        cJSON_AddStringToObject(item, "help", entry.help);
        cJSON_AddItemToArray(list, item);
    }
    return true;
}

// Matches whole words only, so the key "count" is not accepted by a list holding only "counts".
bool lists_field(const char* fields, const char* key) {
    size_t length = strlen(key);
    for(const char* at = fields; *at;) {
        size_t word = strcspn(at, " ");
        if(word == length && strncmp(at, key, length) == 0) return true;
        at += word + (at[word] == ' ');
    }
    return false;
}

// Refuses a field the command does not list, naming the ones it takes.
bool check_fields(const char* command, const Entry& entry, const cJSON* request, cJSON* reply) {
    // Checks every member of the request and stops at the first one that is neither "cmd" nor
    // listed.
    for(const cJSON* item = request->child; item; item = item->next) {
        const char* key = item->string ? item->string : "";
        if(strcmp(key, "cmd") == 0 || lists_field(entry.fields, key)) continue;
        std::string error = std::string("unknown field \"") + key + "\" for \"" + command + "\"; ";
        error += entry.fields[0] ? std::string("it takes ") + entry.fields : std::string("it takes none");
        cJSON_AddStringToObject(reply, "error", error.c_str());
        return false;
    }
    return true;
}

// Always answers with exactly one line. Unparsable text makes cJSON_Parse return null, which fails
// cJSON_IsObject, so it gets the "expected an object" error like any non-object.
std::string handle_line(const std::string& line) {
    cJSON* request = cJSON_Parse(line.c_str());
    cJSON* reply = cJSON_CreateObject();
    const cJSON* command = cJSON_IsObject(request) ? cJSON_GetObjectItemCaseSensitive(request, "cmd") : nullptr;
    if(!cJSON_IsString(command)) {
        cJSON_AddStringToObject(reply, "error", "expected an object with a \"cmd\" text");
    } else {
        // The entry is copied out under the lock and the handler runs after the lock is released.
        // Handlers such as help take registry_mutex themselves and would deadlock otherwise.
        Entry entry{"", "", nullptr, nullptr};
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            auto it = registry.find(command->valuestring);
            if(it != registry.end()) entry = it->second;
        }
        if(entry.handler == nullptr) {
            std::string error =
                std::string("unknown command \"") + command->valuestring + "\"; {\"cmd\":\"help\"} lists them";
            cJSON_AddStringToObject(reply, "error", error.c_str());
        } else if(!check_fields(command->valuestring, entry, request, reply)) {
            // The error is in the reply.
        } else if(entry.handler(request, reply, entry.context)) {
            // Marks success only when the handler left no "ok" of its own; probe with count 3
            // yields {"count":3,"ok":true}.
            if(!cJSON_HasObjectItem(reply, "ok")) cJSON_AddBoolToObject(reply, "ok", true);
        } else if(!cJSON_HasObjectItem(reply, "error")) {
            // A handler that fails without explaining itself still yields an "error".
            cJSON_AddStringToObject(reply, "error", "failed");
        }
    }
    char* text = cJSON_PrintUnformatted(reply);
    // cJSON_PrintUnformatted returns null if it cannot allocate, so the client still gets a line.
    std::string out = text ? text : "{}";
    cJSON_free(text);
    cJSON_Delete(reply);
    cJSON_Delete(request);
    return out + "\n";
}

// Repeats partial sends until everything is out. MSG_NOSIGNAL makes a vanished peer an error
// return instead of SIGPIPE, and any error or zero-byte send gives false.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while(done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// The descriptor arrives packed in the thread argument. Bytes accumulate in `buffer` across reads,
// and several lines arriving in one read are answered in order. The client ends on end of stream,
// a read error, a failed reply or an overlong line.
void* serve_client(void* argument) {
    int fd = (int)(intptr_t)argument;
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while(open) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if(n <= 0) break;
        buffer.append(chunk, (size_t)n);
        size_t end;
        while(open && (end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            open = write_all(fd, handle_line(line));
        }
        // Checked only after all complete lines are consumed, so only an unterminated tail counts.
        // 80 KiB without a newline exceeds 65536 and is answered once, then closed.
        if(open && buffer.size() > kMaxLine) {
            write_all(fd, "{\"error\":\"line longer than " + std::to_string(kMaxLine) + " bytes; closing\"}\n");
            open = false;
        }
    }
    close(fd);
    clients--;
    return nullptr;
}

// Started by hand so that running out of threads is an answer to the client, not
// an exception that ends the firmware.
bool start_client(int fd) {
    // Detached, so the thread's resources are released when it returns and nobody joins it.
    pthread_attr_t attributes;
    if(pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, serve_client, (void*)(intptr_t)fd);
    pthread_attr_destroy(&attributes);
    return error == 0;
}

// Best effort: the write result is ignored because the socket is closed either way.
void refuse(int fd, const std::string& reason) {
    write_all(fd, "{\"error\":\"" + reason + "\"}\n");
    close(fd);
}

void listen_loop(int listener) {
    for(;;) {
        // SOCK_CLOEXEC keeps client sockets out of any program the process later executes.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            // Interrupted or aborted connections are retried at once; other failures wait
            // kAcceptBackoff first.
            if(errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        // Claims a slot before checking, so the accept thread and exiting clients agree. With 16
        // already served, the count becomes 17, exceeds the cap and is taken back.
        if(++clients > kMaxClients) {
            clients--;
            refuse(fd, "too many control clients (" + std::to_string(kMaxClients) + "); close one and retry");
            continue;
        }
        if(!start_client(fd)) {
            clients--;
            MIVO_LOG_W(TAG, "No thread for a control client");
            refuse(fd, "no thread to serve this client; retry later");
        }
    }
}

// Adapts listen_loop to the pthread entry signature; the listener descriptor travels in the
// argument.
void* run_listen_loop(void* argument) {
    listen_loop((int)(intptr_t)argument);
    return nullptr;
}

} // namespace

void host_control_register(
    const char* command, const char* fields, const char* help_text, HostControlHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Registering a name again replaces its earlier entry.
    registry[command] = Entry{fields, help_text, handler, context};
}

bool host_control_number(const cJSON* request, const char* name, double min, double max, HostControlNumber kind,
    bool* present, double* value, cJSON* reply) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, name);
    *present = item != nullptr;
    if(!item) return true;
    bool whole = kind == HostControlNumberWhole;
    // The negated range test also refuses NaN. 2.5 fails the whole check because floor gives 2.
    // The text "2" and 1e300 fail the type and range checks respectively.
    if(!cJSON_IsNumber(item) || !(item->valuedouble >= min && item->valuedouble <= max) ||
        (whole && item->valuedouble != floor(item->valuedouble))) {
        char text[128];
        snprintf(
            text, sizeof(text), "\"%s\" must be a %snumber from %.15g to %.15g", name, whole ? "whole " : "", min, max);
        cJSON_AddStringToObject(reply, "error", text);
        return false;
    }
    *value = item->valuedouble;
    return true;
}

void host_control_start(void) {
    // help is registered before the state-directory check, so it exists even with no socket. Any
    // early return still completes the once_flag, so a failed start is not retried.
    std::call_once(started, [] {
        host_control_register("help", "", "every command with the fields it takes", help, nullptr);
        char path[512];
        if(!host_state_path(path, sizeof(path), "board.sock")) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if(strlen(path) >= sizeof(address.sun_path)) {
            MIVO_LOG_E(TAG, "Socket path too long: %s", path);
            return;
        }
        strcpy(address.sun_path, path);
        // Removes a socket file left by an earlier run, which would otherwise make bind fail.
        unlink(path);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(listener < 0 || bind(listener, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 8) != 0) {
            MIVO_LOG_E(TAG, "Cannot listen on %s", path);
            if(listener >= 0) close(listener);
            return;
        }
        pthread_t thread;
        if(pthread_create(&thread, nullptr, run_listen_loop, (void*)(intptr_t)listener) != 0) {
            MIVO_LOG_E(TAG, "No thread for the control socket");
            close(listener);
            return;
        }
        // Detached because the listener thread is never joined; it serves until the program ends.
        pthread_detach(thread);
    });
}
