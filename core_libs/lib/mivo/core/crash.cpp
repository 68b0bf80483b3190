// The crash path: every failed check ends here. Uses only fixed text, stack buffers
// and the raw log output, since the heap may be what failed.
#include <stdio.h>
#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo/core/thread.h"

// Kept for a debugger and for the next boot.
const char* volatile __mivo_check_message;

namespace {
char report[512];
size_t report_length;

void append(const char* text) {
    size_t length = strlen(text);
    if(report_length + length >= sizeof(report)) length = sizeof(report) - 1 - report_length;
    memcpy(report + report_length, text, length);
    report_length += length;
    report[report_length] = '\0';
}

void append_number(const char* label, size_t value) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s%zu", label, value);
    append(buffer);
}

const char* message_text(const char* message) {
    if(message == MIVO_CRASH_CODE_FATAL) return "Fatal Error";
    if(message == MIVO_CRASH_CODE_ASSERT) return "mivo_assert failed";
    if(message == MIVO_CRASH_CODE_CHECK) return "mivo_check failed";
    return message;
}
} // namespace

void __mivo_crash_implementation(const char* message) {
    port_kernel_lock();
    static bool crashing;
    // A check that fails while the report is written must not recurse.
    if(crashing) port_crash_halt();
    crashing = true;
    __mivo_check_message = message;
    bool isr = port_in_isr();
    const char* text = message_text(message);

    report_length = 0;
    append("\r\n\033[0;31m[CRASH]");
    if(isr) {
        append("[ISR ");
        append(port_isr_name() ? port_isr_name() : "?");
        append("] ");
    } else if(!port_kernel_is_running()) {
        append("[main] ");
    } else {
        const char* name = mivo_thread_get_name(mivo_thread_get_current_id());
        append("[");
        append(name ? name : "?");
        append("] ");
    }
    append(text);
    if(!isr) append_number("\r\n\tstack watermark: ", mivo_thread_get_stack_space(mivo_thread_get_current_id()));
    append_number("\r\n\t     heap total: ", memmgr_get_total_heap());
    append_number("\r\n\t      heap free: ", memmgr_get_free_heap());
    append_number("\r\n\t heap watermark: ", memmgr_get_minimum_free_heap());
    append("\r\n\n");

    bool halt = port_crash_should_halt();
    if(halt) {
        append("\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n");
    } else {
        append("\r\nRebooting system.\r\n\033[0m\r\n");
    }
    // Written as one block from "interrupt" context: a thread holding the log lock
    // would make the sinks drop it, so the port also keeps it (see port_crash_*).
    if(!isr) port_isr_enter("Crash");
    mivo_log_tx((const uint8_t*)report, report_length);
    if(!isr) port_isr_exit();

    if(halt) port_crash_halt();
    port_crash_restart(text);
}
