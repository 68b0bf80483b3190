/*
 * Implements the shell word "audio". "start <path>" checks that the file exists, then holds the
 * output only while it asks for playback; "stop" fades out the current sound and drops any queued
 * one. Each service record is opened for the call and closed before it returns.
 */
#include "audio/audio_cli.h"

#include "audio/audio.h"
#include "cli/cli_args.h"
#include "storage/storage.h"

namespace {

void print_usage() {
    mivo_thread_printf("Usage:\r\n");
    mivo_thread_printf("audio start <path>\r\n");
    mivo_thread_printf("audio stop\r\n");
}

void start(MivoString* args) {
    MivoString* path = mivo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, path)) {
        print_usage();
        mivo_string_free(path);
        return;
    }
    Storage* storage = (Storage*)cli_open_service_record(RECORD_STORAGE);
    // When the storage record cannot be opened, nothing is printed and nothing plays.
    bool exists = storage && storage_file_exists(storage, mivo_string_get_cstr(path));
    if(storage) mivo_record_close(RECORD_STORAGE);
    if(storage && !exists) mivo_thread_printf("File %s does not exist\r\n", mivo_string_get_cstr(path));
    Audio* audio = exists ? (Audio*)cli_open_service_record(RECORD_AUDIO) : nullptr;
    if(audio) {
        // Enabling first is required, since audio_play_file fails a fatal check without a holder.
        // The disable afterwards keeps the amplifier on while the start-up delay or the sound
        // still runs.
        audio_enable(audio);
        if(!audio_play_file(audio, mivo_string_get_cstr(path))) {
            mivo_thread_printf("Failed to play file %s\r\n", mivo_string_get_cstr(path));
        }
        // The sound plays on: the amplifier stays powered until it ends.
        audio_disable(audio);
        mivo_record_close(RECORD_AUDIO);
    }
    mivo_string_free(path);
}

void stop() {
    Audio* audio = (Audio*)cli_open_service_record(RECORD_AUDIO);
    if(!audio) return;
    audio_stop(audio);
    mivo_record_close(RECORD_AUDIO);
}

} // namespace

void cli_command_audio(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)context;
    MivoString* command = mivo_string_alloc();
    if(!args_read_string_and_trim(args, command)) {
        print_usage();
    } else if(mivo_string_equal_str(command, "start")) {
        start(args);
    } else if(mivo_string_equal_str(command, "stop")) {
        stop();
    } else {
        mivo_thread_printf("Invalid command %s\r\n", mivo_string_get_cstr(command));
        print_usage();
    }
    mivo_string_free(command);
}
