/*
 * Implements the "power" shell command: the first word picks a subcommand, the rest of the text,
 * trimmed, is its argument, and each subcommand calls one power service function through the
 * record, which is opened for the command and closed before returning. An argument must be a whole
 * listed word or a decimal number within a range; otherwise that subcommand's usage is printed and
 * nothing is sent. Info output is one padded "key: value" line per property, with fault bits
 * decoded from the charger's raw bytes.
 */
#include "power/power_cli.h"

#include <stdarg.h>

#include "cli/cli_args.h"

namespace {

// off retries power_off once a second until USB is gone, and checks for an interruption every 100
// ms.
constexpr uint32_t kOffRetryMs = 1000;
constexpr uint32_t kStopPollMs = 100;
// Upper bound for pd_set, in mV.
constexpr int32_t kPdVoltageMaxMv = 20000;

// The attribute lets the compiler check the arguments against the format.
void print_property(const char* key, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_property(const char* key, const char* format, ...) {
    va_list list;
    va_start(list, format);
    MivoString* value = mivo_string_alloc_vprintf(format, list);
    va_end(list);
    // The key is left-aligned and padded to 30 columns.
    mivo_thread_printf("%-30s: %s\r\n", key, mivo_string_get_cstr(value));
    mivo_string_free(value);
}

const char* yes_no(bool value) {
    return value ? "true" : "false";
}

// One flag in info->debug.charger_fault, given as a byte index and a bit mask.
struct FaultBit {
    const char* name;
    uint8_t byte;
    uint8_t mask;
};

// The charger's two fault registers, most significant bit first.
const FaultBit kFaultBits[] = {
    {"IBAT_REG", 0, 0x80},
    {"VBUS_OVP", 0, 0x40},
    {"VBAT_OVP", 0, 0x20},
    {"IBUS_OCP", 0, 0x10},
    {"IBAT_OCP", 0, 0x08},
    {"CONV_OCP", 0, 0x04},
    {"VAC2_OVP", 0, 0x02},
    {"VAC1_OVP", 0, 0x01},
    {"VSYS_SHORT", 1, 0x80},
    {"VSYS_OVP", 1, 0x40},
    {"OTG_OVP", 1, 0x20},
    {"OTG_UVP", 1, 0x10},
    {"THERM_SHUT", 1, 0x04},
};

void print_usage(void) {
    mivo_thread_printf("Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n");
    mivo_thread_printf("\tinfo\t - battery, USB and charger state\r\n");
    mivo_thread_printf("\toff\t - switch off once USB is disconnected\r\n");
    mivo_thread_printf("\treboot <sw|hw|u5|917>\t - reboot\r\n");
    mivo_thread_printf("\tboot <u5|917>\t - reboot into a boot loader\r\n");
    mivo_thread_printf("\tch <1|0>\t - enable or disable charging\r\n");
    mivo_thread_printf("\tch_current <ma>\t - charge current limit, 1 to 1500\r\n");
    mivo_thread_printf("\tpd_info\t - USB power delivery state\r\n");
    mivo_thread_printf("\tpd_set <mv>\t - request a USB power delivery voltage, 1 to 20000\r\n");
}

// Passes the rejected argument text, or null when there was none.
void print_sub_usage(const char* sub, const char* usage, MivoString* args) {
    MivoString* command = mivo_string_alloc_printf("power %s", sub);
    cli_print_usage(
        mivo_string_get_cstr(command), usage, mivo_string_size(args) ? mivo_string_get_cstr(args) : nullptr);
    mivo_thread_printf("\r\n");
    mivo_string_free(command);
}

// The whole remaining argument text must be one of `words`; its index, or -1.
int match_word(MivoString* args, const char* const* words, size_t count) {
    // Exact whole-string comparison, so "10" does not match "1".
    for(size_t i = 0; i < count; i++) {
        if(mivo_string_equal_str(args, words[i])) return (int)i;
    }
    return -1;
}

// The whole remaining argument text as a decimal number within [min, max].
bool read_number(MivoString* args, int32_t min, int32_t max, int32_t* value) {
    // Works on a copy because parsing consumes the text, so args stays as given for the usage
    // line.
    MivoString* copy = mivo_string_alloc_printf("%s", mivo_string_get_cstr(args));
    // Fails on text left after the number and on any value outside [min, max].
    bool ok = args_read_int_and_trim(copy, value) && mivo_string_size(copy) == 0 && *value >= min && *value <= max;
    mivo_string_free(copy);
    return ok;
}

// Waits `ms` in short steps; false as soon as Ctrl+C arrives or the client is gone.
bool wait_unless_stopped(PipeSide* pipe, uint32_t ms) {
    // Checks before each 100 ms sleep and once more at the end; for 1000 ms that is ten sleeps and
    // eleven checks.
    for(uint32_t waited = 0; waited < ms; waited += kStopPollMs) {
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return false;
        mivo_delay_ms(kStopPollMs);
    }
    return !cli_is_pipe_broken_or_is_etx_next_char(pipe);
}

void command_off(Power* power, PipeSide* pipe) {
    mivo_thread_printf("Disconnect USB for shutdown\r\n");
    mivo_thread_stdout_flush();
    // A client that leaves or presses Ctrl+C ends the wait: nobody is left to see it.
    while(!power_off(power)) {
        // The loop only continues while power_off returns false, meaning USB is still connected;
        // true means the switch-off is queued.
        if(!wait_unless_stopped(pipe, kOffRetryMs)) return;
    }
}

void command_reboot(Power* power, MivoString* args) {
    static const char* const kWords[] = {"sw", "hw", "u5", "917"};
    static const PowerRebootMode kModes[] = {
        PowerRebootNormal, PowerRebootHardware, PowerRebootNormalU5, PowerRebootNormal917};
    // With no argument the reboot is a software one; the two tables are index-aligned, so the
    // word's position selects the mode.
    int index = mivo_string_size(args) ? match_word(args, kWords, MIVO_COUNT_OF(kWords)) : 0;
    if(index < 0) {
        print_sub_usage("reboot", "<sw|hw|u5|917>", args);
        return;
    }
    // Flushed first because for most modes the device resets before power_reboot returns.
    mivo_thread_stdout_flush();
    power_reboot(power, kModes[index]);
}

void command_boot(Power* power, MivoString* args) {
    static const char* const kWords[] = {"u5", "917"};
    static const PowerRebootMode kModes[] = {PowerRebootDfuU5, PowerRebootDfu917};
    int index = match_word(args, kWords, MIVO_COUNT_OF(kWords));
    if(index < 0) {
        print_sub_usage("boot", "<u5|917>", args);
        return;
    }
    mivo_thread_stdout_flush();
    power_reboot(power, kModes[index]);
}

void command_ch(Power* power, MivoString* args) {
    static const char* const kWords[] = {"0", "1"};
    // Index 0 is "0" and index 1 is "1", so the position doubles as the flag.
    int index = match_word(args, kWords, MIVO_COUNT_OF(kWords));
    if(index < 0) {
        print_sub_usage("ch", "<1|0>", args);
        return;
    }
    power_charge_enable(power, index == 1);
}

void command_ch_current(Power* power, MivoString* args) {
    int32_t milliamperes = 0;
    // The 1500 cap equals POWER_CHARGE_CURRENT_MAX_MA, above which power_set_charge_current fails
    // a fatal check.
    if(!read_number(args, 1, POWER_CHARGE_CURRENT_MAX_MA, &milliamperes)) {
        print_sub_usage("ch_current", "<ma>", args);
        return;
    }
    power_set_charge_current(power, (uint32_t)milliamperes);
}

void command_pd_set(Power* power, MivoString* args) {
    int32_t millivolts = 0;
    if(!read_number(args, 1, kPdVoltageMaxMv, &millivolts)) {
        print_sub_usage("pd_set", "<mv>", args);
        return;
    }
    power_set_pd_mode(power, (uint32_t)millivolts);
}

} // namespace

void cli_command_power_print_info(const PowerInfo* info) {
    // A full charge is shown ahead of charging, and charging ahead of discharging.
    print_property("state", "%s", info->is_full_charged ? "charged" : (info->is_charging ? "charging" : "discharging"));
    print_property("BAT.level", "%u%%", (unsigned)info->charge);
    print_property("BAT.voltage", "%.0f mV", (double)info->voltage_battery);
    print_property("BAT.current", "%d mA", (int)info->current_battery);
    // The raw thermistor reading is a percentage and is converted to degrees here.
    print_property("BAT.NTC", "%.1fC", (double)power_get_temperature_battery_celsius(info->temperature_battery));
    print_property("USB.voltage", "%.0f mV", (double)info->voltage_usb);
    print_property("USB.current", "%lu mA", (unsigned long)info->current_usb);
    print_property("USB.current_limit", "%lu mA", (unsigned long)info->charge_ilim_usb);
    print_property("charger.enabled", "%s", yes_no(info->charge_enabled));
    print_property("charger.current_limit", "%lu mA", (unsigned long)info->charge_ilim_battery);
    print_property("charger.temperature", "%.1fC", (double)info->temperature_charger);
    const uint8_t* status = info->debug.charger_status;
    // Bytes are printed in register order, two hex digits each.
    print_property("charger.status_raw", "%02X%02X%02X%02X%02X", status[0], status[1], status[2], status[3], status[4]);
    const uint8_t* fault = info->debug.charger_fault;
    print_property("charger.fault_raw", "%02X%02X", fault[0], fault[1]);
    for(const FaultBit& bit : kFaultBits) {
        MivoString* key = mivo_string_alloc_printf("charger.fault.%s", bit.name);
        print_property(mivo_string_get_cstr(key), "%s", yes_no((fault[bit.byte] & bit.mask) != 0));
        mivo_string_free(key);
    }
}

void cli_command_power_print_pd_info(const PowerPdInfo* info) {
    print_property("PD.cc_line", "%u", (unsigned)info->cc_line);
    print_property("PD.passive_current_limit", "%lu mA", (unsigned long)info->passive_mode_current);
    print_property("PD.voltage", "%lu mV", (unsigned long)info->voltage_set);
    print_property("PD.current", "%lu mA", (unsigned long)info->current_max);
    print_property("PD.mode_id", "%u", (unsigned)info->cap_id);
    print_property("PD.capabilities_number", "%u", (unsigned)info->cap_number);
    // Clamped so that a reported count above the seven slots reads no further.
    size_t count = info->cap_number < POWER_PD_CAPABILITIES_MAX ? info->cap_number : POWER_PD_CAPABILITIES_MAX;
    for(size_t i = 0; i < count; i++) {
        const PowerPdCapability* cap = &info->capabilities[i];
        // Each capability is named by the source's PDO id, not by the loop index.
        MivoString* key = mivo_string_alloc_printf("PD.cap_%u", (unsigned)cap->pdo_id);
        if(cap->is_fixed) {
            print_property(mivo_string_get_cstr(key), "FIX %lu mV %lu mA", (unsigned long)cap->voltage_max,
                (unsigned long)cap->current_max);
        } else {
            print_property(mivo_string_get_cstr(key), "PPS %lu-%lu mV %lu mA", (unsigned long)cap->voltage_min,
                (unsigned long)cap->voltage_max, (unsigned long)cap->current_max);
        }
        mivo_string_free(key);
    }
}

void cli_command_power(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    MivoString* sub = mivo_string_alloc();
    // Takes the first word into sub; if there is none, the usage is printed.
    if(!args_read_string_and_trim(args, sub)) {
        print_usage();
        mivo_string_free(sub);
        return;
    }
    // Trimmed so that the argument matchers see the bare text.
    mivo_string_trim(args, " \t\r\n");
    // Opened once for every subcommand and closed at the end on each path.
    Power* power = (Power*)mivo_record_open(RECORD_POWER);
    if(mivo_string_equal_str(sub, "info")) {
        PowerInfo info = {};
        power_get_info(power, &info);
        cli_command_power_print_info(&info);
    } else if(mivo_string_equal_str(sub, "off")) {
        command_off(power, pipe);
    } else if(mivo_string_equal_str(sub, "reboot")) {
        command_reboot(power, args);
    } else if(mivo_string_equal_str(sub, "boot")) {
        command_boot(power, args);
    } else if(mivo_string_equal_str(sub, "ch")) {
        command_ch(power, args);
    } else if(mivo_string_equal_str(sub, "ch_current")) {
        command_ch_current(power, args);
    } else if(mivo_string_equal_str(sub, "pd_info")) {
        PowerPdInfo info = {};
        power_get_pd_info(power, &info);
        cli_command_power_print_pd_info(&info);
    } else if(mivo_string_equal_str(sub, "pd_set")) {
        command_pd_set(power, args);
    } else {
        print_usage();
    }
    mivo_record_close(RECORD_POWER);
    mivo_string_free(sub);
}
