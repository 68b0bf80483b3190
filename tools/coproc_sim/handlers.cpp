// The channels this co-processor serves. A new duty is one file and one line here.
#include "channel_handler.h"

namespace coproc {

std::unique_ptr<ChannelHandler> make_input_handler();
std::unique_ptr<ChannelHandler> make_status_lights_handler();
std::unique_ptr<ChannelHandler> make_debug_echo_handler();
std::unique_ptr<ChannelHandler> make_cli_shell_handler();
std::unique_ptr<ChannelHandler> make_key_store_handler(const std::string& state_dir);
std::unique_ptr<ChannelHandler> make_identity_handler();
std::unique_ptr<ChannelHandler> make_matter_handler();

// Builds one handler per served channel. The test below finds the key store by asking each handler
// for its channel(), so it does not rely on this order. Only the key store takes the state
// directory, where it keeps its certificate chain.
std::vector<std::unique_ptr<ChannelHandler>> make_channel_handlers(const std::string& state_dir) {
    std::vector<std::unique_ptr<ChannelHandler>> handlers;
    handlers.push_back(make_input_handler());
    handlers.push_back(make_status_lights_handler());
    handlers.push_back(make_debug_echo_handler());
    handlers.push_back(make_cli_shell_handler());
    handlers.push_back(make_key_store_handler(state_dir));
    handlers.push_back(make_identity_handler());
    handlers.push_back(make_matter_handler());
    return handlers;
}

// Reads request[key] as a whole number in [min, max] into *value. On any failure it adds an
// "error" string to the reply, returns false and leaves *value unwritten. A missing key, a string,
// 2.5 or min-1 all fail; with min 0 and max 4, the value 3.0 passes and yields 3.
bool json_int(const cJSON* request, const char* key, long min, long max, long* value, cJSON* reply) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, key);
    // Compared as doubles first, so a huge value cannot overflow the conversion.
    if(!cJSON_IsNumber(item) || !(item->valuedouble >= (double)min && item->valuedouble <= (double)max) ||
        item->valuedouble != (double)(long)item->valuedouble) {
        // The message names the key and the range, e.g. "position" must be a whole number from 0
        // to 4.
        std::string error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max);
        cJSON_AddStringToObject(reply, "error", error.c_str());
        return false;
    }
    *value = (long)item->valuedouble;
    return true;
}

} // namespace coproc
