// The "power" command through a shell against the power service on the simulated
// charger: the listings, what each sub-command asks of the service, validation, and
// the switch-off wait ending with its client.
#include "power/power_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>

#include "cli/cli_test_harness.h"
#include "mivo_hal/charger/charger_sim.h"
#include "power/power_internal.h"
#include "test_support/log_capture.h"
#include "test_support/test_support.h"

namespace {

using cli_test::ShellHarness;

// The charge current limit spans this register and the next one, read together through reg16. The
// tests show it counts in 10 mA units: "ch_current 700" leaves 70 there.
constexpr uint8_t kRegChargeCurrentLimit = 0x03;
// A single-byte register. The tests watch only the kEnChg bit in it.
constexpr uint8_t kRegChargerControl0 = 0x0F;
// Mask for the charge-enable bit in kRegChargerControl0. "ch 0" clears it and "ch 1" sets it
// again.
constexpr uint8_t kEnChg = 0x20;

// The listings of a given record, printed by the shell like the real sub-commands.
PowerInfo crafted_info;
// Globals, because print_crafted is registered with a null context and has no other way to reach
// them. Each test fills them before it sends "crafted", and the shell prints them from its command
// thread.
PowerPdInfo crafted_pd_info;
// Ignores its pipe, arguments and context. It prints the general listing first and the PD listing
// second, and the line count in ListingsDecodeStatesFaultBitsAndCapabilities relies on that order.
void print_crafted(PipeSide*, MivoString*, void*) {
    cli_command_power_print_info(&crafted_info);
    cli_command_power_print_pd_info(&crafted_pd_info);
}

class CliPowerTest : public testing::Test {
protected:
    // The simulator is reset before the service is allocated, so power_alloc sees the default
    // charger. The log capture starts before any service line is written.
    void SetUp() override {
        // Resetting here, before the service thread exists, means power_alloc probes and programs
        // a charger in its default state.
        charger_sim_reset();
        log.emplace();
        {
            // One update on the test clock fills the measurements before any command.
            test::ManualClock clock;
            // power_alloc must run on the service thread, since it allocates the service on its
            // calling thread. So the Power is made inside service_entry, not here.
            thread = mivo_thread_alloc_ex("PowerSrv", 4096, service_entry, this);
            mivo_thread_start(thread);
            while(!ready.load()) usleep(100);
            // The thread's id is the task that the manual clock waits to see blocked before it
            // moves time on.
            PortTask* task = (PortTask*)mivo_thread_get_id(thread);
            // Moves test time forward by one interval once the service is blocked waiting. This
            // triggers the single update that fills in the measurements.
            EXPECT_TRUE(test::ManualClock::advance_when_blocked(task, POWER_UPDATE_INTERVAL_MS));
            // A round trip through the service's queue, so the update has been handled before the
            // manual clock goes out of scope. The result itself is not used.
            PowerInfo info;
            power_get_info(power, &info);
        }
        // The record is published only once the service is running, so the "power" command always
        // finds a live service behind it.
        mivo_record_create(RECORD_POWER, power);
        registry = cli_registry_alloc();
        // Each command runs with a 2048-byte stack and a null context.
        cli_registry_add_command_ex(registry, "power", CliCommandFlagDefault, cli_command_power, nullptr, 2048);
        cli_registry_add_command_ex(registry, "crafted", CliCommandFlagDefault, print_crafted, nullptr, 2048);
        // Reading up to the first prompt drains the shell's opening output, so run() sees only its
        // own command's reply.
        term.emplace(registry);
        term->read_until("\r\n>: ");
    }
    // Teardown runs in reverse order. The shell goes first, so no command still holds the record.
    // The record is destroyed before the service stops, and the log is released last so lines
    // written during shutdown are still captured.
    void TearDown() override {
        term.reset();
        cli_registry_free(registry);
        mivo_record_destroy(RECORD_POWER);
        // power_stop makes power_run return on the service thread, which then frees the service
        // itself.
        power_stop(power);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        log.reset();
    }
    // Runs on the service thread. power_run blocks until power_stop, and power_free follows on the
    // same thread.
    static int32_t service_entry(void* context) {
        auto* self = (CliPowerTest*)context;
        self->power = power_alloc();
        self->ready.store(true);
        power_run(self->power);
        power_free(self->power);
        return 0;
    }
    std::string logged() {
        return log->text();
    }
    // The command's output: from after the echoed line up to the next prompt.
    std::string run(const std::string& line) {
        // "\r" acts as Enter for the shell.
        term->send(line + "\r");
        // The text read includes the echoed line, the command's output, and the prompt "\r\n>: ".
        std::string out = term->read_until("\r\n>: ");
        // The first CRLF ends the echo of the typed line.
        size_t start = out.find("\r\n");
        // Needs at least the CRLF (2 characters) plus the 5-character prompt, otherwise the
        // subtraction below would underflow. For example, "power ch 0" that prints nothing gives
        // start 10 and size 17, which yields "".
        if(start == std::string::npos || out.size() < start + 7) return "<no prompt: " + out + ">";
        // Drops the echo and its CRLF at the front and the "\r\n>: " prompt at the end. A reply
        // such as "usage: ...\r\n" therefore keeps its own CRLF.
        return out.substr(start + 2, out.size() - start - 2 - 5);
    }
    static uint16_t reg16(uint8_t reg) {
        // The high byte sits at `reg` and the low byte at `reg + 1`.
        return (uint16_t)((charger_sim_get_register(reg) << 8) | charger_sim_get_register(reg + 1));
    }

    MivoThread* thread = nullptr;
    Power* power = nullptr;
    std::atomic<bool> ready{false};
    CliRegistry* registry = nullptr;
    // Both are optional so that SetUp can build them after the registry and service exist, and
    // TearDown can end them in a chosen order.
    std::optional<ShellHarness> term;
    std::optional<test::LogCapture> log;
};

TEST_F(CliPowerTest, InfoListsEveryPropertyFromTheService) {
    PowerInfo info;
    power_get_info(power, &info);
    // A real battery voltage shows that the update in SetUp has already run.
    ASSERT_GT(info.voltage_battery, 2500.0f);
    std::string out = run("power info");
    // regex_match must cover the whole output, so this fixes the order, the count and the
    // 30-column padding of every line. "charger.enabled true" and the 1500 mA limit are the values
    // the simulated charger starts with. "fault_raw 0000" means no fault bit is set.
    std::string pattern = "state                         : (charged|charging|discharging)\r\n"
                          "BAT.level                     : \\d+%\r\n"
                          "BAT.voltage                   : \\d+ mV\r\n"
                          "BAT.current                   : -?\\d+ mA\r\n"
                          "BAT.NTC                       : -?\\d+\\.\\dC\r\n"
                          "USB.voltage                   : \\d+ mV\r\n"
                          "USB.current                   : \\d+ mA\r\n"
                          "USB.current_limit             : \\d+ mA\r\n"
                          "charger.enabled               : true\r\n"
                          "charger.current_limit         : 1500 mA\r\n"
                          "charger.temperature           : -?\\d+\\.\\dC\r\n"
                          "charger.status_raw            : [0-9A-F]{10}\r\n"
                          "charger.fault_raw             : 0000\r\n";
    // The 13 fault names in printing order, each expected false, appended to the pattern in the
    // same "%-30s: " format as the command uses.
    for(const char* bit : {"IBAT_REG", "VBUS_OVP", "VBAT_OVP", "IBUS_OCP", "IBAT_OCP", "CONV_OCP", "VAC2_OVP",
            "VAC1_OVP", "VSYS_SHORT", "VSYS_OVP", "OTG_OVP", "OTG_UVP", "THERM_SHUT"}) {
        char line[64];
        snprintf(line, sizeof(line), "%-30s: false\r\n", (std::string("charger.fault.") + bit).c_str());
        pattern += line;
    }
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
    // The cell is plugged in at 80 %: the level is the service's estimate, not a constant.
    std::smatch level;
    // Captures the printed level so it can be compared with the service's own readings.
    ASSERT_TRUE(std::regex_search(out, level, std::regex("BAT.level +: (\\d+)%")));
    PowerInfo after;
    power_get_info(power, &after);
    int shown = std::stoi(level[1]);
    // The service may update between the two reads, so the printed level only has to fall between
    // the readings taken before and after the listing.
    EXPECT_GE(shown, std::min(info.charge, after.charge));
    EXPECT_LE(shown, std::max(info.charge, after.charge));
    EXPECT_GT(shown, 0);
}

TEST_F(CliPowerTest, ListingsDecodeStatesFaultBitsAndCapabilities) {
    crafted_info = {};
    crafted_info.is_full_charged = true;
    crafted_info.is_charging = true;
    crafted_info.charge = 100;
    // The voltage is printed rounded to whole millivolts, so 4187.6 appears as 4188 mV.
    crafted_info.voltage_battery = 4187.6f;
    crafted_info.current_battery = -12;
    // The listing turns this value into degrees with power_get_temperature_battery_celsius. The
    // expected NTC line is therefore built by that same function rather than written out by hand.
    crafted_info.temperature_battery = 50.0f;
    crafted_info.charge_enabled = false;
    // Printed with one decimal and expected as "31.2C".
    crafted_info.temperature_charger = 31.25f;
    // The status bytes are printed in array order as two uppercase hex digits each, giving
    // "0102A0FF00".
    const uint8_t status[5] = {0x01, 0x02, 0xA0, 0xFF, 0x00};
    memcpy(crafted_info.debug.charger_status, status, sizeof(status));
    crafted_info.debug.charger_fault[0] = 0x81; // IBAT_REG and VAC1_OVP
    crafted_info.debug.charger_fault[1] = 0x14; // OTG_UVP and THERM_SHUT
    crafted_pd_info = {};
    // Capabilities are given as {min mV, max mV, mA, id, fixed}, as the expected lines show. The
    // label uses the entry's own id, not its index, and `fixed` chooses between "FIX <mV>" and
    // "PPS <min>-<max> mV".
    crafted_pd_info.cc_line = 2;
    crafted_pd_info.passive_mode_current = 1500;
    crafted_pd_info.voltage_set = 9000;
    crafted_pd_info.current_max = 2000;
    crafted_pd_info.cap_id = 2;
    crafted_pd_info.cap_number = 3;
    crafted_pd_info.capabilities[0] = {5000, 5000, 3000, 1, true};
    crafted_pd_info.capabilities[1] = {9000, 9000, 2000, 2, true};
    crafted_pd_info.capabilities[2] = {3300, 11000, 3000, 4, false}; // keeps its place in the source's list

    std::string out = run("crafted");
    // Both is_full_charged and is_charging are set here, and the state prints "charged", so being
    // full outranks charging.
    EXPECT_NE(out.find("state                         : charged\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BAT.voltage                   : 4188 mV\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BAT.current                   : -12 mA\r\n"), std::string::npos) << out;
    char ntc[64];
    snprintf(ntc, sizeof(ntc), "BAT.NTC                       : %.1fC\r\n",
        (double)power_get_temperature_battery_celsius(50.0f));
    EXPECT_NE(out.find(ntc), std::string::npos) << out;
    EXPECT_NE(out.find("charger.enabled               : false\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("charger.temperature           : 31.2C\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("charger.status_raw            : 0102A0FF00\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("charger.fault_raw             : 8114\r\n"), std::string::npos) << out;
    // A subset of the fault bits: the four set by the two fault bytes, plus neighbours that must
    // stay false.
    struct {
        const char* bit;
        bool set;
    } bits[] = {{"IBAT_REG", true}, {"VBUS_OVP", false}, {"CONV_OCP", false}, {"VAC1_OVP", true}, {"VSYS_SHORT", false},
        {"OTG_OVP", false}, {"OTG_UVP", true}, {"THERM_SHUT", true}};
    for(const auto& b : bits) {
        char line[80];
        snprintf(line, sizeof(line), "%-30s: %s\r\n", (std::string("charger.fault.") + b.bit).c_str(),
            b.set ? "true" : "false");
        EXPECT_NE(out.find(line), std::string::npos) << b.bit << "\n" << out;
    }
    // One contiguous block, which fixes the order of the PD lines as well as their text.
    EXPECT_NE(out.find("PD.cc_line                    : 2\r\n"
                       "PD.passive_current_limit      : 1500 mA\r\n"
                       "PD.voltage                    : 9000 mV\r\n"
                       "PD.current                    : 2000 mA\r\n"
                       "PD.mode_id                    : 2\r\n"
                       "PD.capabilities_number        : 3\r\n"
                       "PD.cap_1                      : FIX 5000 mV 3000 mA\r\n"
                       "PD.cap_2                      : FIX 9000 mV 2000 mA\r\n"
                       "PD.cap_4                      : PPS 3300-11000 mV 3000 mA\r\n"),
        std::string::npos)
        << out;

    // Discharging and charging states, and a capability count past the table stays within it.
    crafted_info.is_full_charged = false;
    // A count far past the table must not read beyond it.
    crafted_pd_info.cap_number = 200;
    out = run("crafted");
    EXPECT_NE(out.find("state                         : charging\r\n"), std::string::npos) << out;
    // 13 general lines, 13 fault lines, 6 PD header lines, and one line per table slot. So even
    // the zeroed slots print, and the count stops at POWER_PD_CAPABILITIES_MAX.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13 + 13 + 6 + POWER_PD_CAPABILITIES_MAX) << out;
    // With neither flag set the state falls through to "discharging".
    crafted_info.is_charging = false;
    EXPECT_NE(run("crafted").find("state                         : discharging\r\n"), std::string::npos);
}

TEST_F(CliPowerTest, ChargingCommandsReachTheCharger) {
    // ASSERT: the toggle checks below mean nothing unless charging starts enabled.
    ASSERT_TRUE(charger_sim_get_register(kRegChargerControl0) & kEnChg);
    EXPECT_EQ(run("power ch 0"), "");
    EXPECT_FALSE(charger_sim_get_register(kRegChargerControl0) & kEnChg);
    EXPECT_EQ(run("power ch 1"), "");
    EXPECT_TRUE(charger_sim_get_register(kRegChargerControl0) & kEnChg);

    EXPECT_EQ(run("power ch_current 700"), "");
    // 700 mA / 10 = 70.
    EXPECT_EQ(reg16(kRegChargeCurrentLimit), 70);
    EXPECT_EQ(run("power ch_current 1500"), "");
    EXPECT_EQ(reg16(kRegChargeCurrentLimit), 150);

    // The request is only logged and accepted. The PD info that follows still reports no
    // capabilities.
    EXPECT_EQ(run("power pd_set 9000"), "");
    EXPECT_NE(logged().find("USB PD request for 9000 mV"), std::string::npos);
    EXPECT_NE(run("power pd_info").find("PD.capabilities_number        : 0\r\n"), std::string::npos);
}

TEST_F(CliPowerTest, BadArgumentsPrintTheUsageAndChangeNothing) {
    struct Case {
        const char* line;
        const char* reply;
    };
    // Each reply is compared exactly. The out-of-range values sit just past the accepted ones
    // ("ch_current 1500" is accepted by ChargingCommandsReachTheCharger). Also covered are
    // trailing characters ("12x"), a number too large to fit, and extra words. "sw now" shows that
    // the whole rest of the line is taken as one option.
    const Case cases[] = {
        {"power reboot warm", "power reboot: illegal option -- warm\r\nusage: power reboot <sw|hw|u5|917>\r\n"},
        {"power reboot sw now", "power reboot: illegal option -- sw now\r\nusage: power reboot <sw|hw|u5|917>\r\n"},
        {"power boot", "usage: power boot <u5|917>\r\n"},
        {"power boot sw", "power boot: illegal option -- sw\r\nusage: power boot <u5|917>\r\n"},
        {"power ch", "usage: power ch <1|0>\r\n"},
        {"power ch 2", "power ch: illegal option -- 2\r\nusage: power ch <1|0>\r\n"},
        {"power ch_current 0", "power ch_current: illegal option -- 0\r\nusage: power ch_current <ma>\r\n"},
        {"power ch_current 1501", "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>\r\n"},
        {"power ch_current 12x", "power ch_current: illegal option -- 12x\r\nusage: power ch_current <ma>\r\n"},
        {"power ch_current 99999999999",
            "power ch_current: illegal option -- 99999999999\r\nusage: power ch_current <ma>\r\n"},
        {"power pd_set 0", "power pd_set: illegal option -- 0\r\nusage: power pd_set <mv>\r\n"},
        {"power pd_set 20001", "power pd_set: illegal option -- 20001\r\nusage: power pd_set <mv>\r\n"},
    };
    // Snapshots taken before the bad commands, to prove that none of them wrote to the charger.
    uint16_t current = reg16(kRegChargeCurrentLimit);
    uint8_t control = charger_sim_get_register(kRegChargerControl0);
    for(const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    EXPECT_EQ(reg16(kRegChargeCurrentLimit), current);
    EXPECT_EQ(charger_sim_get_register(kRegChargerControl0), control);
    // No pd_set got as far as making a request.
    EXPECT_EQ(logged().find("USB PD request"), std::string::npos);

    // A missing sub-command and an unknown one both print the general usage.
    for(const char* line : {"power", "power fly"}) {
        std::string out = run(line);
        // rfind with position 0 tests that the output starts with this header.
        EXPECT_EQ(out.rfind("Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n", 0), 0u) << out;
        for(const char* sub : {"info", "off", "reboot", "boot", "ch", "ch_current", "pd_info", "pd_set"}) {
            // Every sub-command appears after a tab in the list.
            EXPECT_NE(out.find(std::string("\t") + sub), std::string::npos) << sub;
        }
    }
}

TEST_F(CliPowerTest, RebootOfTheCoprocessorLeavesThisProcessorRunning) {
    // No intercom runs here: the request reaches the power service and goes no further.
    EXPECT_EQ(run("power reboot 917"), "");
    EXPECT_NE(logged().find("No co-processor link, restart skipped"), std::string::npos);
    // "boot 917" takes the same path as "reboot 917" and ends in its own log line.
    EXPECT_EQ(run("power boot 917"), "");
    EXPECT_NE(logged().find("No co-processor link, boot loader entry skipped"), std::string::npos);
}

TEST_F(CliPowerTest, SwitchOffWaitEndsOnCtrlCOrHangUp) {
    // Regression: with USB present the wait for its removal never looked at the
    // client, so it outlived the session.
    term->send("power off\r");
    // The simulated charger starts with USB present, so "power off" waits for it to be removed
    // instead of switching off.
    EXPECT_NE(term->read_until("Disconnect USB for shutdown\r\n"), "");
    // Ctrl-C must end the wait and bring back the prompt.
    term->send("\x03");
    EXPECT_NE(term->read_until("\r\n>: "), "");
    // The switch still reads 0, as it does when nothing has been switched off.
    EXPECT_EQ(charger_sim_get_power_switch(), 0);

    term->send("power off\r");
    EXPECT_NE(term->read_until("Disconnect USB for shutdown\r\n"), "");
    // The client leaving must also end the wait. Otherwise hang_up would block.
    term->hang_up(); // waits for the shell, and so for the command, to end
    EXPECT_EQ(charger_sim_get_power_switch(), 0);
}

} // namespace
