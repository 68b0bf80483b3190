// Host log sinks: where the board's debug UART would print. Set up once by
// mivo_hal_init_early; flushed by the program's exit.
#pragma once

// Makes the log file durable before the program ends.
void host_log_flush(void);
