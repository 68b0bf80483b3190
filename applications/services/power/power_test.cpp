// The power service against the simulated charger and cell, on the manual clock.
#include "power/power.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coproc_sim.h"
#include "intercom/intercom_test_link.h"
#include "mivo_hal/charger/charger_sim.h"
#include "mivo_hal/mivo_hal_nvm.h"
#include "power/power_bat_cal_test.h"
#include "power/power_internal.h"
#include "storage/storage.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/test_card.h"
#include "test_support/test_support.h"

namespace {

// A number from the co-processor simulator's status answer; -1 when absent.
int sim_number(coproc::Simulator& sim, const char* field) {
    // Relies on the field being a bare number right after its quoted key. atoi reads the digits
    // that follow.
    std::string reply = sim.control(R"({"cmd":"status"})");
    std::string key = std::string("\"") + field + "\":";
    size_t at = reply.find(key);
    // A non-numeric value would read as 0 here, not -1.
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + key.size());
}

struct SeenEvent {
    PowerEventType type;
    // Read from the service inside the callback, on the service thread, so it is the charge at the
    // moment of publishing.
    uint8_t charge; // the charge the service held when it published
};

// The six battery-state transitions. types() uses them to separate the state events from charge
// and USB updates.
const PowerEventType kStateEvents[] = {PowerEventBatteryNormalStart, PowerEventBatteryNormalStop,
    PowerEventBatteryLowStart, PowerEventBatteryLowStop, PowerEventBatteryCriticalStart, PowerEventBatteryCriticalStop};

bool is_state_event(PowerEventType type) {
    for(PowerEventType state_event : kStateEvents) {
        if(type == state_event) return true;
    }
    return false;
}

// The manual clock is a member, so the whole test runs on test time. The service starts in start()
// rather than SetUp, so each test can first set up the simulator, and the card if it needs one.
class PowerTest : public testing::Test {
protected:
    void SetUp() override {
        charger_sim_reset();
    }

    void TearDown() override {
        // The service stops before the storage record is closed and the card removed, so it no
        // longer reads files through them.
        stop();
        if(storage) mivo_record_close(RECORD_STORAGE);
        storage = nullptr;
        card.reset();
        log.reset();
    }

    void start() {
        thread = mivo_thread_alloc_ex("PowerSrv", 4096, service_entry, this);
        // Starts the thread, waits for ready and returns the task that step() waits on.
        task = test::start_when_ready(thread, ready);
        // A first round trip, so the service loop is running before the test goes on.
        sync();
    }

    void stop() {
        // Tests that never call start() have nothing to stop.
        if(!thread) return;
        power_stop(power);
        test::join_and_free(thread);
    }

    static int32_t service_entry(void* context) {
        auto* self = (PowerTest*)context;
        self->power = power_alloc();
        // Storage must be attached before power_run. The header says the factory file is read
        // first from then on.
        if(self->storage) power_attach_storage(self->power, self->storage);
        // Subscribing before ready is set means no event from the first update is missed.
        MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(power_get_pubsub(self->power), on_event, self);
        self->ready.store(true);
        power_run(self->power);
        // Unsubscribed before power_free, while the pubsub still exists.
        mivo_pubsub_unsubscribe(power_get_pubsub(self->power), subscription);
        power_free(self->power);
        return 0;
    }

    // Runs on the service thread, where reading the service's fields is safe.
    static void on_event(const void* message, void* context) {
        auto* self = (PowerTest*)context;
        PowerEventType type = ((const PowerEvent*)message)->type;
        // The test thread reads and swaps `events` under the same mutex.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({type, self->power->info.charge});
    }

    // A round trip through the queue: everything before it has been handled.
    PowerInfo sync() {
        PowerInfo info{};
        power_get_info(power, &info);
        return info;
    }

    // One update per second of test time.
    PowerInfo step(int seconds = 1) {
        // Time moves only once the service is blocked, and sync() after each advance makes sure
        // that update is done before the next one.
        for(int i = 0; i < seconds; i++) {
            EXPECT_TRUE(test::ManualClock::advance_when_blocked(task, POWER_UPDATE_INTERVAL_MS));
            sync();
        }
        // With seconds = 0 this is just a sync.
        return sync();
    }

    std::vector<SeenEvent> take_events() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SeenEvent> out;
        // Swapping clears the collected events, so each call returns only what arrived since the
        // previous call.
        out.swap(events);
        return out;
    }

    static std::vector<PowerEventType> types(const std::vector<SeenEvent>& seen, bool (*keep)(PowerEventType)) {
        std::vector<PowerEventType> out;
        for(const SeenEvent& event : seen) {
            if(keep(event.type)) out.push_back(event.type);
        }
        return out;
    }

    static size_t count(const std::vector<SeenEvent>& seen, PowerEventType type) {
        size_t n = 0;
        for(const SeenEvent& event : seen) n += event.type == type;
        return n;
    }

    // Waits in real time for an event that an interrupt, not the clock, brings.
    bool wait_for_event(PowerEventType type) {
        // 2000 polls of 1 ms, about two seconds of real time. Found events are left in place for
        // take_events.
        for(int i = 0; i < 2000; i++) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for(const SeenEvent& event : events) {
                    if(event.type == type) return true;
                }
            }
            usleep(1000);
        }
        return false;
    }

    void capture_log() {
        log.emplace();
    }

    // A card with a storage service, handed to the service started next.
    test::TestCard& use_card() {
        // The card is set up before the storage record is opened. The service then uses that
        // storage once start() runs.
        card.emplace();
        storage = (Storage*)mivo_record_open(RECORD_STORAGE);
        return *card;
    }

    // False whenever no capture was started.
    bool logged(const char* text) {
        return log && log->contains(text);
    }

    uint16_t sim_reg16(uint8_t reg) {
        return (uint16_t)((charger_sim_get_register(reg) << 8) | charger_sim_get_register(reg + 1));
    }

    test::ManualClock clock;
    MivoThread* thread = nullptr;
    PortTask* task = nullptr;
    Power* power = nullptr;
    std::optional<test::TestCard> card;
    Storage* storage = nullptr; // calibration files are missing without one
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::vector<SeenEvent> events;
    std::optional<test::LogCapture> log;
};

// The cases set the thresholds. Normal drops to Low at 11 % and to Critical at 1 %. Low returns to
// Normal only at 19 %. Critical rises to Low at 9 % and to Normal at 19 %. Charging gives Normal
// whatever the charge.
TEST(PowerStateTest, ThresholdsAndHysteresis) {
    struct Case {
        PowerBatteryState from;
        uint8_t charge;
        bool charging;
        PowerBatteryState to;
    } cases[] = {
        {PowerBatteryStateNormal, 12, false, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 11, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 2, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 1, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 18, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 19, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 2, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 1, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 8, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 9, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 19, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 0, true, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 5, true, PowerBatteryStateNormal},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(power_battery_state_next(c.from, c.charge, c.charging), c.to)
            << power_battery_state_name(c.from) << " at " << (int)c.charge << (c.charging ? " charging" : "");
    }
}

TEST(PowerTemperatureTest, ThermistorReadingsStayFinite) {
    // 25 C: 10 kOhm in the divider gives 59.23 % of the regulator voltage.
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.23f), 25.0f, 0.1f);
    // The ends clamp: 0 % gives 125 C and 100 % gives -40 C. NaN still yields a finite value.
    EXPECT_EQ(power_get_temperature_battery_celsius(0.0f), 125.0f);
    EXPECT_EQ(power_get_temperature_battery_celsius(100.0f), -40.0f);
    EXPECT_TRUE(isfinite(power_get_temperature_battery_celsius(NAN)));
    // Starts above any possible reading. Each 0.5 % step must give a temperature no higher than
    // the one before.
    float previous = 1000.0f;
    for(float percent = 0.5f; percent < 100.0f; percent += 0.5f) {
        float celsius = power_get_temperature_battery_celsius(percent);
        ASSERT_TRUE(isfinite(celsius)) << percent;
        ASSERT_LE(celsius, previous) << percent;
        previous = celsius;
    }
}

TEST_F(PowerTest, DischargeGoesLowThenCriticalAtTheThresholds) {
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(16);
    charger_sim_set_load_current(500);
    // The simulated cell runs four times faster than test time, so the discharge fits within the
    // step limit.
    charger_sim_set_time_scale(4);
    start();
    PowerInfo info = step();
    EXPECT_FALSE(info.is_charging);
    EXPECT_LT(info.current_battery, 0);
    // The table has a point every 5 %; the first reading is taken as it is.
    EXPECT_EQ(info.charge % 5, 0);
    EXPECT_GE(info.charge, 15);
    EXPECT_LE(info.charge, 20);

    std::vector<SeenEvent> seen;
    uint8_t previous = info.charge;
    // Bounded to 3000 updates, and it ends at the first CriticalStart.
    for(int i = 0; i < 3000 && count(seen, PowerEventBatteryCriticalStart) == 0; i++) {
        info = step();
        // ASSERT stops the loop at the first rise rather than flooding the output.
        ASSERT_LE(info.charge, previous) << "discharging never raises the charge";
        previous = info.charge;
        for(const SeenEvent& event : take_events()) seen.push_back(event);
    }
    std::vector<PowerEventType> states = types(seen, is_state_event);
    // No Start event for the initial Normal state, and no Normal events later. Only the two
    // downward transitions appear, each as a Stop then a Start.
    ASSERT_EQ(states, (std::vector<PowerEventType>{PowerEventBatteryNormalStop, PowerEventBatteryLowStart,
                          PowerEventBatteryLowStop, PowerEventBatteryCriticalStart}));
    for(const SeenEvent& event : seen) {
        if(event.type == PowerEventBatteryLowStart) {
            // The drop happens right at the thresholds from PowerStateTest: 11 % for Low and 1 %
            // for Critical.
            EXPECT_EQ(event.charge, 11);
        }
        if(event.type == PowerEventBatteryCriticalStart) {
            EXPECT_EQ(event.charge, 1);
        }
    }
    // The charge is announced many times along the way, not just at the state changes.
    EXPECT_GT(count(seen, PowerEventChargeAmountUpdate), 10u);
}

TEST_F(PowerTest, PluggingInChargesAndAnnouncesUsb) {
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(50);
    start();
    // Two updates with USB absent, so the readings settle before the plug event.
    PowerInfo info = step(2);
    EXPECT_FALSE(power_is_usb_connected(power));
    EXPECT_EQ(info.voltage_usb, 0.0f);
    take_events();

    charger_sim_set_usb(true);
    // The charger's interrupt brings the news without waiting for an update.
    ASSERT_TRUE(wait_for_event(PowerEventUsbConnectionStateUpdate));
    EXPECT_TRUE(power_is_usb_connected(power));
    // After the plug, the default input limit is found written to the charger again.
    EXPECT_EQ(sim_reg16(0x06), POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA / 10) << "input limit programmed again";

    info = step();
    std::vector<SeenEvent> seen = take_events();
    // The interrupt and the following update together announce USB exactly once, and charging
    // exactly once.
    EXPECT_EQ(count(seen, PowerEventUsbConnectionStateUpdate), 1u);
    EXPECT_EQ(count(seen, PowerEventChargingStateUpdate), 1u);
    EXPECT_TRUE(info.is_charging);
    EXPECT_FALSE(info.is_full_charged);
    EXPECT_GT(info.current_battery, 0);
    EXPECT_GT(info.current_usb, 0u);
    EXPECT_EQ(info.voltage_usb, 5000.0f);
    EXPECT_EQ(info.charge_ilim_usb, (uint32_t)POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA);
    EXPECT_EQ(info.charge_ilim_battery, (uint32_t)POWER_CHARGE_CURRENT_MAX_MA);

    uint8_t before = info.charge;
    // 200 updates at twenty times speed. The charge must rise, and charging must not be announced
    // again while it goes on.
    charger_sim_set_time_scale(20);
    info = step(200);
    EXPECT_GT(info.charge, before);
    seen = take_events();
    EXPECT_GT(count(seen, PowerEventChargeAmountUpdate), 0u);
    for(const SeenEvent& event : seen) EXPECT_NE(event.type, PowerEventChargingStateUpdate);

    charger_sim_set_usb(false);
    ASSERT_TRUE(wait_for_event(PowerEventUsbConnectionStateUpdate));
    info = step();
    seen = take_events();
    EXPECT_EQ(count(seen, PowerEventUsbConnectionStateUpdate), 1u);
    EXPECT_EQ(count(seen, PowerEventChargingStateUpdate), 1u);
    EXPECT_FALSE(info.is_charging);
    EXPECT_LT(info.current_battery, 0);
}

TEST_F(PowerTest, ChargeFollowsOnlyTheWayTheCurrentFlows) {
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(50);
    start();
    PowerInfo info = step();
    uint8_t first = info.charge;
    EXPECT_EQ(first % 5, 0) << "the first reading is taken as it is";
    // A reading that jumps up while discharging (a load step, a relaxing cell)
    // does not raise the charge.
    charger_sim_set_battery_charge(90);
    // Thirty updates with a far higher reading still leave the charge at its first value.
    info = step(30);
    EXPECT_EQ(info.charge, first);
    // A reading far below moves the charge only a twentieth of the way per update.
    charger_sim_set_battery_charge(10);
    info = step();
    EXPECT_LT(info.charge, first);
    EXPECT_GE(info.charge, first - 3);
    // Charging, it may rise again.
    charger_sim_set_battery_charge(90);
    // With USB in, the same high reading is allowed to raise the charge.
    charger_sim_set_usb(true);
    info = step(30);
    EXPECT_GT(info.charge, first);
}

// A change of USB presence that the update sees before the interrupt is handled
// was never announced.
TEST_F(PowerTest, UsbChangeIsAnnouncedEvenWithoutTheInterrupt) {
    start();
    step();
    // Without an interrupt callback, only the periodic update can see USB go away.
    charger_sim_set_interrupt(nullptr, nullptr);
    take_events();
    charger_sim_set_usb(false);
    step();
    // Exactly one announcement, made by the update.
    EXPECT_EQ(count(take_events(), PowerEventUsbConnectionStateUpdate), 1u);
    EXPECT_FALSE(power_is_usb_connected(power));
}

TEST_F(PowerTest, ChargingLiftsCriticalToNormalAtTheNextUpdate) {
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(0);
    start();
    step();
    // The service starts in Normal, so the first update at 0 % gives NormalStop then
    // CriticalStart.
    EXPECT_EQ(types(take_events(), is_state_event),
        (std::vector<PowerEventType>{PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}));
    charger_sim_set_usb(true);
    ASSERT_TRUE(wait_for_event(PowerEventUsbConnectionStateUpdate));
    PowerInfo info = step();
    EXPECT_TRUE(info.is_charging);
    // The charge has barely moved. Charging alone is what lifts the state.
    EXPECT_LE(info.charge, 1);
    EXPECT_EQ(types(take_events(), is_state_event),
        (std::vector<PowerEventType>{PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}));
}

TEST_F(PowerTest, FullChargeEndsCharging) {
    charger_sim_set_battery_charge(97);
    // 97 % at thirty times speed reaches the end of charging well within the 1000-update limit.
    charger_sim_set_time_scale(30);
    start();
    PowerInfo info = step();
    ASSERT_TRUE(info.is_charging);
    take_events();
    int steps = 0;
    while(!info.is_full_charged && steps < 1000) {
        info = step();
        steps++;
    }
    ASSERT_TRUE(info.is_full_charged);
    EXPECT_FALSE(info.is_charging);
    // When full, the battery carries no current.
    EXPECT_EQ(info.current_battery, 0);
    EXPECT_GE(info.charge, 97);
    std::vector<SeenEvent> seen = take_events();
    EXPECT_EQ(count(seen, PowerEventChargingStateUpdate), 1u);
    // The simulator's own state is checked too, not only the service's view of it.
    ChargerSimState state;
    charger_sim_get_state(&state);
    EXPECT_EQ(state.charge_status, 7);
    EXPECT_GT(state.charge_percent, 99.0);
    // Termination holds: no charging restarts while the cell stays full.
    info = step(20);
    EXPECT_TRUE(info.is_full_charged);
    // Twenty more updates with no charging announcement.
    EXPECT_EQ(count(take_events(), PowerEventChargingStateUpdate), 0u);
}

TEST_F(PowerTest, BatteryRemovalAndReinsertion) {
    charger_sim_set_battery_charge(60);
    start();
    PowerInfo info = step(2);
    EXPECT_TRUE(power_is_battery_ready(power));
    EXPECT_GE(info.charge, 50);
    take_events();

    charger_sim_set_battery_present(false);
    info = step();
    std::vector<SeenEvent> seen = take_events();
    EXPECT_EQ(count(seen, PowerEventBatteryNotPresent), 1u);
    EXPECT_FALSE(power_is_battery_ready(power));
    EXPECT_FALSE(info.is_charging);
    // Without a cell the charge reads 0, yet no Low or Critical event appears.
    EXPECT_EQ(info.charge, 0);
    EXPECT_TRUE(types(seen, is_state_event).empty()) << "no battery is not an empty battery";
    step(5);
    // The removal is announced once, not at every update.
    EXPECT_EQ(count(take_events(), PowerEventBatteryNotPresent), 0u) << "announced once";

    // A different cell goes in: its charge is taken as read, not filtered from
    // the old cell's.
    charger_sim_set_battery_charge(30);
    charger_sim_set_battery_present(true);
    info = step();
    seen = take_events();
    EXPECT_EQ(count(seen, PowerEventBatteryPresent), 1u);
    EXPECT_TRUE(power_is_battery_ready(power));
    // The default USB connection charges the new cell.
    EXPECT_TRUE(info.is_charging);
    EXPECT_GE(info.charge, 20);
    // A range around the new cell's 30 %, far from the 60 % of the old one.
    EXPECT_LE(info.charge, 35);
    EXPECT_TRUE(types(seen, is_state_event).empty());
}

TEST_F(PowerTest, CalibrationFilesLoadOrAreRefused) {
    test::TestCard& sd = use_card();

    // Every curve puts the cell near 0 %, far from what the built-in table says.
    power_test::CalFile low;
    // Each curve puts the cell near 0 %, so a loaded table shows at once as a much lower charge.
    low.current_range = 3000;
    for(int i = 0; i < 5; i++) low.curves.push_back({3900, 4300, 4400, 4500});
    auto write = [&](const std::string& path, const std::vector<uint8_t>& image) {
        sd.write(path, std::string(image.begin(), image.end()));
    };
    power_test::CalFile newer = low;
    // The factory file differs from `low` only in its version, which is refused. The built-in
    // table therefore stays in use.
    newer.version = 1;
    power_test::CalFile no_range = low;
    // A current range of 0 is rejected as out of bounds.
    no_range.current_range = 0;
    write("/bkp/recovery/resources/power/factory.bat_cal", encode(newer));
    write("/bkp/cal_no_range.bat_cal", encode(no_range));
    write("/bkp/cal_low.bat_cal", encode(low));

    capture_log();
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(60);
    start();
    // The factory file is read during allocation, so its refusal is already logged once start()
    // returns.
    EXPECT_TRUE(logged("Unsupported version: /bkp/recovery/resources/power/factory.bat_cal declares 1"));
    PowerInfo info = step(20);
    EXPECT_GE(info.charge, 50) << "the built-in table stays in use";

    power_load_bat_cal(power, "/bkp/cal_no_range.bat_cal");
    info = step(20);
    EXPECT_TRUE(logged("Out of bounds: /bkp/cal_no_range.bat_cal"));
    EXPECT_GE(info.charge, 50);

    power_load_bat_cal(power, "/bkp/missing.bat_cal");
    // A path that climbs out of the card's root fails to open like a missing file.
    power_load_bat_cal(power, "/bkp/../../escape.bat_cal");
    // sync() waits until the queued loads have been handled before the log is checked.
    sync();
    EXPECT_TRUE(logged("Failed to open file: /bkp/missing.bat_cal"));
    EXPECT_TRUE(logged("Failed to open file: /bkp/../../escape.bat_cal"));

    power_load_bat_cal(power, "/bkp/cal_low.bat_cal");
    sync();
    // The logged steps agree with 6000 mA across 5 curves and 100 % across 4 points per curve.
    EXPECT_TRUE(logged("Loaded cal: -3000mA<=I<=3000mA, Istep=1200mA, %step=25%, tol=+/-7%"));
    info = step(20);
    // Discharging moves the charge a twentieth of the way per update. From about 60 toward 0,
    // twenty updates leave about 60 × 0.95^20 ≈ 22.
    EXPECT_LT(info.charge, 30) << "the loaded table drives the estimate";
}

// Without the factory file the built-in table stays, and the miss is told once.
TEST_F(PowerTest, MissingFactoryCalibrationKeepsTheBuiltInTable) {
    use_card().remove(POWER_FACTORY_BAT_CAL_PATH);
    capture_log();
    charger_sim_set_usb(false);
    charger_sim_set_battery_charge(60);
    start();
    PowerInfo info = step(20);
    EXPECT_GE(info.charge, 50);
    // Twenty updates, and the miss is logged only once.
    EXPECT_EQ(log->count("Failed to open file: " POWER_FACTORY_BAT_CAL_PATH), 1u) << log->text();
}

TEST_F(PowerTest, ChargerGlitchesAreRetriedNotFatal) {
    capture_log();
    start();
    step(2);
    take_events();
    // A burst of failing transfers spans several updates.
    charger_sim_fail_transfers(5);
    step(5);
    EXPECT_TRUE(logged("Charger read failed"));
    charger_sim_set_usb(false);
    // After recovery, a new USB state must still be picked up and acted on.
    PowerInfo info = step(2);
    EXPECT_FALSE(info.is_charging);
    EXPECT_LT(info.current_battery, 0);
    EXPECT_TRUE(logged("Charger answers again"));
}

TEST_F(PowerTest, AbsentChargerIsProbedUntilItAnswers) {
    capture_log();
    charger_sim_set_chip_present(false);
    start();
    // The absence is found while the service is being allocated.
    EXPECT_TRUE(logged("Charger is absent"));
    PowerInfo info = step(3);
    EXPECT_FALSE(power_is_battery_ready(power));
    EXPECT_EQ(info.voltage_battery, 0.0f);

    // Repeated probes stay quiet: one failure line in all, and the probe's detail line at most
    // once.
    EXPECT_EQ(log->count("Charger probe failed"), 1u) << "one line, not one a second";
    EXPECT_LE(log->count("ret: 0 pn"), 1u);

    charger_sim_set_chip_present(true);
    info = step();
    EXPECT_TRUE(logged("Charger is ready"));
    // When the charger answers, the whole setup is programmed: the charge current and voltage
    // limits in 10 mA units, and one more register.
    EXPECT_EQ(sim_reg16(0x03), POWER_CHARGE_CURRENT_MAX_MA / 10);
    EXPECT_EQ(sim_reg16(0x01), POWER_CHARGE_VOLTAGE_LIMIT_MV / 10);
    EXPECT_EQ(charger_sim_get_register(0x28), 0xFE);
    EXPECT_TRUE(power_is_battery_ready(power));
    // A charger that comes up late announces its battery once.
    EXPECT_EQ(count(take_events(), PowerEventBatteryPresent), 1u);
    EXPECT_GT(info.voltage_battery, 3000.0f);
}

TEST_F(PowerTest, FailedWritesAreProgrammedAgain) {
    start();
    step();
    // The next transfer fails, so the write is lost.
    charger_sim_fail_transfers(1);
    power_set_charge_current(power, 800);
    EXPECT_EQ(sim_reg16(0x03), POWER_CHARGE_CURRENT_MAX_MA / 10) << "the write was lost";
    PowerInfo info = step();
    // The next update programs the setting again: 800 mA becomes 80.
    EXPECT_EQ(sim_reg16(0x03), 80);
    EXPECT_EQ(info.charge_ilim_battery, 800u);

    charger_sim_fail_transfers(1);
    // The same applies to disabling charging: the bit stays set until an update retries the write.
    power_charge_enable(power, false);
    EXPECT_TRUE(charger_sim_get_register(0x0F) & 0x20);
    // Two updates, one to program the setting and one to read the new charging state.
    info = step(2);
    EXPECT_FALSE(charger_sim_get_register(0x0F) & 0x20);
    EXPECT_FALSE(info.charge_enabled);
    EXPECT_FALSE(info.is_charging);
}

TEST_F(PowerTest, UsbPdContractSetsTheInputLimit) {
    start();
    power_on_usb_pd_update(power, 9000, 2000);
    PowerInfo info = step();
    // The contract's 2000 mA becomes the input limit, 200 in 10 mA units.
    EXPECT_EQ(sim_reg16(0x06), 200);
    EXPECT_EQ(info.charge_ilim_usb, 2000u);
    PowerPdInfo pd{};
    power_get_pd_info(power, &pd);
    EXPECT_EQ(pd.voltage_set, 9000u);
    EXPECT_EQ(pd.current_max, 2000u);
}

TEST_F(PowerTest, PowerOffIsRefusedWhileUsbIsConnected) {
    start();
    step();
    // USB is connected by default, so power_off returns false.
    EXPECT_FALSE(power_off(power));
    step(2);
    EXPECT_EQ(charger_sim_get_power_switch(), 0);
    EXPECT_EQ(count(take_events(), PowerEventShutdown), 0u);
}

// Announces the shutdown on standard error so that the death test can see it.
void announce(const void* message, void*) {
    if(((const PowerEvent*)message)->type == PowerEventShutdown) {
        // Flushed at once, because the process ends without running its exit handlers.
        fprintf(stderr, "shutdown announced\n");
        fflush(stderr);
    }
}

// The child's exit code tells the cases apart. Code 5 with the announcement means power was cut.
// Reaching "still running" means it was not.
TEST_F(PowerTest, PowerOffAnnouncesTheShutdownAndCutsThePower) {
    EXPECT_EXIT(
        {
            charger_sim_set_usb(false);
            start();
            mivo_pubsub_subscribe(power_get_pubsub(power), announce, nullptr);
            if(power_off(power)) sync();
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        testing::ExitedWithCode(5), "shutdown announced");
}

// A ship-mode request kept across a reboot waits for USB to go, then switches off
// once; the request is cleared first so it cannot repeat at every boot.
TEST_F(PowerTest, ShippingModeRequestedAtBootWaitsForUsbRemoval) {
    EXPECT_EXIT(
        {
            mivo_hal_nvm_set_flag(MivoHalNvmFlagRebootIntoShippingMode, true);
            charger_sim_set_usb(true);
            start();
            if(mivo_hal_nvm_get_flag(MivoHalNvmFlagRebootIntoShippingMode)) _exit(10);
            step(3);
            if(count(take_events(), PowerEventShutdown) != 0) _exit(11);
            mivo_pubsub_subscribe(power_get_pubsub(power), announce, nullptr);
            charger_sim_set_usb(false);
            step(2);
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        testing::ExitedWithCode(5),
        "Awaiting for USB to be disconnected(.|\r|\n)*Entering shipping mode(.|\r|\n)*shutdown announced");
}

TEST_F(PowerTest, RebootModesEndInARestart) {
    for(PowerRebootMode mode : {PowerRebootHardware, PowerRebootNormal, PowerRebootNormalU5, PowerRebootDfuU5}) {
        // Each mode runs in its own child. Exit code 4 after the announcement shows that a restart
        // was reached.
        EXPECT_EXIT(
            {
                start();
                mivo_pubsub_subscribe(power_get_pubsub(power), announce, nullptr);
                power_reboot(power, mode);
                _exit(0);
            },
            testing::ExitedWithCode(4), "shutdown announced")
            << "mode " << mode;
    }
}

TEST_F(PowerTest, CoprocessorRebootsLeaveThisProcessorRunning) {
    capture_log();
    start();
    power_reboot(power, PowerRebootNormal917);
    // A normal co-processor restart publishes no shutdown.
    EXPECT_EQ(count(take_events(), PowerEventShutdown), 0u);
    power_reboot(power, PowerRebootDfu917);
    // Entering the co-processor's boot loader publishes one shutdown, yet this processor keeps
    // running and USB stays connected.
    EXPECT_EQ(count(take_events(), PowerEventShutdown), 1u);
    EXPECT_TRUE(power_is_usb_connected(power));
    // No intercom in this program: nothing waits for one.
    EXPECT_TRUE(logged("No co-processor link, restart skipped"));
    EXPECT_TRUE(logged("No co-processor link, boot loader entry skipped"));
}

// The restarts reach the co-processor through the intercom, which owns its reset line.
TEST_F(PowerTest, CoprocessorRebootsGoThroughTheIntercom) {
    test::TempDir temp("power_link_");
    std::string dir = temp.path();
    coproc::SimOptions options;
    options.state_dir = dir;
    // The same hash goes to the intercom, which needs it to connect to this simulator.
    options.githash = "p0w3rt35";
    options.boot_ms = 5;
    options.frame_log = false;
    coproc::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    struct Link {
        std::string dir;
        std::atomic<Intercom*> intercom{nullptr};
    } link{dir};
    MivoThread* intercom_thread = mivo_thread_alloc_ex(
        "IntercomSrv", 4096,
        [](void* context) -> int32_t {
            auto* self = (Link*)context;
            // The record is created on the intercom thread, and the pointer is stored only after
            // that, so the main thread can wait on it.
            Intercom* intercom = intercom_sim::alloc_intercom(self->dir, "p0w3rt35");
            mivo_record_create(RECORD_INTERCOM, intercom);
            self->intercom = intercom;
            intercom_run(intercom);
            mivo_record_destroy(RECORD_INTERCOM);
            intercom_free(intercom);
            return 0;
        },
        &link);
    mivo_thread_start(intercom_thread);
    while(link.intercom.load() == nullptr) usleep(100);
    PortTask* intercom_task = (PortTask*)mivo_thread_get_id(intercom_thread);
    // The intercom paces its reset pulse and handshake by the test clock.
    auto advance_until = [&](const std::function<bool()>& done) {
        // Up to 2000 rounds of 5 ms test time each, with 1 ms of real time between them for the
        // simulator to answer.
        for(int i = 0; i < 2000 && !done(); i++) {
            test::ManualClock::advance_when_blocked(intercom_task, 5);
            usleep(1000);
        }
        return done();
    };
    auto framed = [&] { return sim.control(R"({"cmd":"status"})").find(R"("state":"framed")") != std::string::npos; };
    ASSERT_TRUE(advance_until(framed));
    // The pulses counted so far, as the baseline for the two restarts below.
    int pulses = sim_number(sim, "reset_pulses");

    start();
    power_reboot(power, PowerRebootNormal917);
    // One more reset pulse, and the link framed again.
    EXPECT_TRUE(advance_until([&] { return sim_number(sim, "reset_pulses") == pulses + 1 && framed(); }))
        << sim.control(R"({"cmd":"status"})");
    power_reboot(power, PowerRebootDfu917);
    EXPECT_TRUE(advance_until([&] {
        return sim.control(R"({"cmd":"status"})").find(R"("state":"bootloader")") != std::string::npos;
    })) << sim.control(R"({"cmd":"status"})");
    // Boot loader entry also pulses the reset, making two pulses in all.
    EXPECT_EQ(sim_number(sim, "reset_pulses"), pulses + 2);

    // The boot pin is held a while after the pulse.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(intercom_task, 200));
    // Stopped before joining, so intercom_run returns and the thread can finish.
    intercom_stop(link.intercom);
    test::join_and_free(intercom_thread);
    sim.stop();
}

TEST_F(PowerTest, ChargeCurrentAboveTheLimitIsFatal) {
    start();
    // A value just above the maximum ends the process with code 4 and the check's message.
    // EXPECT_EXIT runs it in a child process.
    EXPECT_EXIT(power_set_charge_current(power, POWER_CHARGE_CURRENT_MAX_MA + 1), testing::ExitedWithCode(4),
        "mivo_check failed");
}

} // namespace
