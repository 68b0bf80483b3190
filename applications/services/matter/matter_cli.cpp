// The "matter" shell command: a nested shell on the caller's pipe whose commands
// drive the Matter service, with switch changes and commissioning results shown as
// notifications while it runs.
#include "matter/matter_cli.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "cli/cli_args.h"
#include "cli/cli_shell.h"
#include "matter/matter.h"

namespace {

// The subscribers put with no wait, so a note that arrives while eight are waiting is dropped
// rather than blocking the service.
constexpr uint32_t kNoteQueueSize = 8;
constexpr uint32_t kNotifierStackSize = 2048;

// NoteKindStop is posted only at shutdown and ends the notifier's loop.
typedef enum : uint8_t {
    NoteKindSwitch = 0,
    NoteKindCommissioning = 1,
    NoteKindStop = 2,
} NoteKind;

typedef struct {
    NoteKind kind;
    // Holds the switch state or the commissioning status, depending on kind.
    uint8_t value;
} Note;

typedef struct {
    Matter* matter;
    CliShell* shell;
    // Filled by the service's subscribers (never waiting), emptied by the notifier
    // thread, which may wait on the shell.
    MivoMessageQueue* notes;
} MatterCli;

// Writes "Switch: " and a coloured label: red OFF, green ON, and yellow UNKNOWN for any other
// value. The last escape resets the colour so later output is unaffected.
void switch_text(MatterSwitchState state, char* out, size_t size) {
    const char* color = "\033[33m";
    const char* label = "UNKNOWN";
    if(state == MatterSwitchStateOff) {
        color = "\033[31m";
        label = "OFF";
    } else if(state == MatterSwitchStateOn) {
        color = "\033[32m";
        label = "ON";
    }
    snprintf(out, size, "Switch: %s%s%s", color, label, "\033[0m");
}

// Any other value, including an unknown one, reads as "not started".
const char* commissioning_text(uint8_t status) {
    switch(status) {
    case MatterCommissioningStatusStarted:
        return "started";
    case MatterCommissioningStatusComplete:
        return "complete";
    case MatterCommissioningStatusFailed:
        return "failed";
    default:
        return "not started";
    }
}

// Shows a banner, then the switch state as the cell holds it when the shell opens.
void greeting(void* context) {
    MatterCli* cli = (MatterCli*)context;
    MatterSwitchState state;
    mivo_state_get(matter_get_switch_state(cli->matter), &state);
    char text[48];
    switch_text(state, text, sizeof(text));
    mivo_thread_printf("\r\n");
    mivo_thread_printf("\33[30m\33[107m   ↓  Matter  \33[0m\r\n");
    mivo_thread_printf("\33[30m\33[107m  ↗ ↖ CLI     \33[0m\r\n");
    mivo_thread_printf("\r\n");
    mivo_thread_printf("  %s\r\n", text);
}

// Only queues the note and never waits, leaving the printing, which may block on the shell, to the
// notifier thread.
void on_switch(const void* value, void* context) {
    Note note = {NoteKindSwitch, *(const uint8_t*)value};
    mivo_message_queue_put(((MatterCli*)context)->notes, &note, 0);
}

// Events of other types, such as fabric count changes, are not shown.
void on_event(const void* message, void* context) {
    const MatterEvent* event = (const MatterEvent*)message;
    if(event->type != MatterEventTypeCommissioning) return;
    Note note = {NoteKindCommissioning, event->commissioning.status};
    mivo_message_queue_put(((MatterCli*)context)->notes, &note, 0);
}

// Prints each queued note until the queue fails or a stop note arrives. The stop note itself
// prints nothing.
int32_t notifier(void* context) {
    MatterCli* cli = (MatterCli*)context;
    Note note;
    while(mivo_message_queue_get(cli->notes, &note, MivoWaitForever) == MivoStatusOk && note.kind != NoteKindStop) {
        char text[64];
        if(note.kind == NoteKindSwitch) {
            switch_text((MatterSwitchState)note.value, text, sizeof(text));
        } else {
            snprintf(text, sizeof(text), "Commissioning status: %s", commissioning_text(note.value));
        }
        cli_shell_notification_print(cli->shell, text);
    }
    return 0;
}

// True only when both strings end at the same point and every character is equal after
// lowercasing. So "ON" matches "on", but "o" and "onn" do not.
bool equals_ignoring_case(const char* a, const char* b) {
    for(; *a && *b; a++, b++) {
        if(tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
    }
    return *a == *b;
}

// The first word of `args`, or false when there is none.
bool first_word(MivoString* args, char* out, size_t size) {
    MivoString* word = mivo_string_alloc();
    bool found = args_read_string_and_trim(args, word);
    if(found) snprintf(out, size, "%s", mivo_string_get_cstr(word));
    mivo_string_free(word);
    return found;
}

// The first word is cut to seven characters, so a longer word cannot match "on" or "off" and gets
// the usage text.
void command_switch(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    MatterCli* cli = (MatterCli*)context;
    char word[8] = "";
    first_word(args, word, sizeof(word));
    MatterSwitchState state = MatterSwitchStateUnknown;
    if(equals_ignoring_case(word, "on")) state = MatterSwitchStateOn;
    if(equals_ignoring_case(word, "off")) state = MatterSwitchStateOff;
    if(state == MatterSwitchStateUnknown) {
        mivo_thread_printf("Usage: switch <state>\r\n");
        mivo_thread_printf("  state: on|off\r\n");
        return;
    }
    // This only asks for the change. The cell, and so the notification, changes when the
    // co-processor reports the new state.
    if(matter_set_switch_state(cli->matter, state) != MatterStatusOk) {
        mivo_thread_printf("\033[31mfailed to set switch state\r\n\033[0m");
    }
}

void command_startup(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    MatterCli* cli = (MatterCli*)context;
    // A mode's position in this list is the value sent: "off" is 0 and "toggle" is 2.
    static const char* const kModes[] = {"off", "on", "toggle", "last"};
    char word[8] = "";
    first_word(args, word, sizeof(word));
    // An empty or unmatched word falls through to the usage text.
    for(size_t mode = 0; mode < MIVO_COUNT_OF(kModes); mode++) {
        if(!equals_ignoring_case(word, kModes[mode])) continue;
        if(matter_set_switch_startup_mode(cli->matter, (MatterSwitchStartupMode)mode) != MatterStatusOk) {
            mivo_thread_printf("\033[31mfailed to set startup mode\r\n\033[0m");
        }
        return;
    }
    mivo_thread_printf("Usage: startup <mode>\r\n");
    mivo_thread_printf("  mode: off|on|toggle|last\r\n");
}

void command_reset(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)args;
    MatterCli* cli = (MatterCli*)context;
    if(matter_factory_reset(cli->matter) != MatterStatusOk) {
        mivo_thread_printf("\033[31mfailed to reset\r\n\033[0m");
        return;
    }
    // Printed only after the reset request succeeded.
    mivo_thread_printf("Done. Device will reboot shortly.\r\n");
}

void command_comm(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)args;
    MatterCli* cli = (MatterCli*)context;
    // The info is printed only on success and freed on both paths.
    MatterCommissioningInfo* info = (MatterCommissioningInfo*)mivo_malloc(sizeof(MatterCommissioningInfo));
    if(matter_enable_commissioning(cli->matter, info) == MatterStatusOk) {
        mivo_thread_printf("Manual pairing code : %s\r\n", info->manual_code);
        mivo_thread_printf("QR code payload     : %s\r\n", info->qr_code);
        // The cast matches the %lu format.
        mivo_thread_printf("Ready to pair for   : %lu seconds\r\n", (unsigned long)info->window_duration_s);
    } else {
        mivo_thread_printf("\33[31mfailed to enable commissioning\r\n\33[0m");
    }
    mivo_free(info);
}

void command_fabrics(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)args;
    MatterCli* cli = (MatterCli*)context;
    MatterCommissionedFabrics fabrics = {};
    if(matter_get_commissioned_fabrics(cli->matter, &fabrics) != MatterStatusOk) {
        mivo_thread_printf("\033[31mfailed to get fabrics\r\n\033[0m");
    } else if(fabrics.count > 0) {
        mivo_thread_printf("device is commissioned to %lu fabrics\r\n", (unsigned long)fabrics.count);
    } else {
        mivo_thread_printf("device is not commissioned to any fabric\r\n");
    }
}

// Names are compared exactly and case-sensitively, unlike the other commands. A match writes the
// selection. Any other word, or none, prints the configured and effective declarations and the
// list of names.
void command_cd(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    MatterCli* cli = (MatterCli*)context;
    // Indexed by the type's value for every type below MatterCertificationTypeNone, so its order
    // must follow the enum.
    static const char* const kHelp[] = {
        "for end users", "for in-house development and testing", "for performing certification testing"};
    char word[32] = "";
    first_word(args, word, sizeof(word));
    for(uint8_t type = 0; type < MatterCertificationTypeNone; type++) {
        if(strcmp(word, matter_certification_type_name((MatterCertificationType)type)) != 0) continue;
        if(matter_set_certification_config(cli->matter, (MatterCertificationType)type) == MatterStatusOk) {
            // Only the selection for the next start is written; the running configuration keeps
            // what was loaded. Hence the request for a reset.
            mivo_thread_printf("Done. Please do a manual hardware reset of both chips.\r\n");
        } else {
            mivo_thread_printf("Failed to set configuration\r\n");
        }
        return;
    }
    MatterCertificationConfig config;
    matter_get_certification_config(cli->matter, &config);
    mivo_thread_printf("configured CD : %s\r\n", matter_certification_type_name(config.wanted));
    mivo_thread_printf("effective  CD : %s\r\n", matter_certification_type_name(config.actual));
    mivo_thread_printf("\r\nuse `cd <certificate_name>` to configure new CD\r\n");
    mivo_thread_printf("\r\navailable CDs:\r\n");
    for(uint8_t type = 0; type < MatterCertificationTypeNone; type++) {
        mivo_thread_printf("\t%s:\t%s\r\n", matter_certification_type_name((MatterCertificationType)type), kHelp[type]);
    }
}

} // namespace

// Runs the nested shell to its end on the caller's thread, and returns at once if the record
// cannot be opened.
void cli_command_matter(PipeSide* pipe, MivoString* args, void* context) {
    (void)args, (void)context;
    Matter* matter = (Matter*)cli_open_service_record(RECORD_MATTER);
    if(!matter) return;
    MatterCli cli = {};
    cli.matter = matter;
    cli.notes = mivo_message_queue_alloc(kNoteQueueSize, sizeof(Note));

    const CliCommandFlag flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "switch", flags, command_switch, &cli);
    cli_registry_add_command(registry, "startup", flags, command_startup, &cli);
    cli_registry_add_command(registry, "reset", flags, command_reset, &cli);
    cli_registry_add_command(registry, "comm", flags, command_comm, &cli);
    cli_registry_add_command(registry, "fabrics", flags, command_fabrics, &cli);
    cli_registry_add_command(registry, "cd", flags, command_cd, &cli);

    // The shell, the subscribers and the notifier all take &cli, a stack object. Everything that
    // uses it is therefore stopped below, before this function returns.
    cli.shell = cli_shell_alloc(greeting, &cli, pipe, registry, nullptr);
    cli_shell_set_prompt(cli.shell, "matter");
    // Notes from these subscriptions wait in the queue until the notifier thread, started next,
    // reads them.
    MivoStateSub* switch_sub = mivo_state_subscribe(matter_get_switch_state(matter), on_switch, &cli);
    MivoPubSubSubscription* event_sub = mivo_pubsub_subscribe(matter_get_pubsub(matter), on_event, &cli);
    MivoThread* thread = mivo_thread_alloc_ex("MatterCliNotes", kNotifierStackSize, notifier, &cli);
    mivo_thread_start(thread);

    // Blocks until the user leaves the nested shell.
    cli_shell_start(cli.shell);
    cli_shell_join(cli.shell);

    // Unsubscribing first means no callback can put into the queue after it is freed. The stop
    // note is put with an unbounded wait, so it is delivered even into a full queue, behind the
    // notes already there.
    mivo_state_unsubscribe(switch_sub);
    mivo_pubsub_unsubscribe(matter_get_pubsub(matter), event_sub);
    Note stop = {NoteKindStop, 0};
    mivo_message_queue_put(cli.notes, &stop, MivoWaitForever);
    // The notifier is joined before the shell is freed, because it prints through the shell.
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    cli_shell_free(cli.shell);
    cli_registry_free(registry);
    mivo_message_queue_free(cli.notes);
    // Closes the record opened at the start, after everything that used the service is gone.
    mivo_record_close(RECORD_MATTER);
}
