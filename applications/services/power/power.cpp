// Power service: charger bring-up, the once-a-second update, battery state and
// events, and the requests from other threads.
#include "power/power_internal.h"

#include <math.h>
#include <string.h>

#include "intercom/intercom.h"
#include "mivo_hal/mivo_hal.h"
#include "mivo_hal/mivo_hal_charger_bus.h"
#include "mivo_hal/mivo_hal_nvm.h"

#define TAG "Power"

namespace {

// Keep a failing charger from flooding the log: one line when it starts failing,
// then one a minute while it keeps failing.
constexpr uint32_t kFailureLogEvery = 60;
// The time allowed for the charger's reset to cut power before reboot declares it failed.
constexpr uint32_t kHardwareResetWaitMs = 100;

// Indexed by interrupt flag bit number. The nullptr entries are bits that are never logged by
// name.
const char* const kIrqFlagNames[32] = {"Vbus present", "AC1 present", "AC2 present", "Power good", "Poor source",
    "Watchdog", "Vindpm Votg", "Iindpm Iotg", "BC1.2 done", "Vbat present", "Thermal regulation", nullptr,
    "Vbus status", nullptr, "ICO status", "Charge status", "Top off timer", "Pre charge timer", "Trickle charge timer",
    "Fast charge timer", "Vsys min regulation", "ADC done", "DP DM done", nullptr, "Thermal shutdown", "Thermal warm",
    "Thermal cool", "Thermal cold", "Vbat OTG low", nullptr, nullptr, nullptr};

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    mivo_pubsub_publish(power->event_pubsub, &event);
}

// Done and NotCharging are not charging. A full cell therefore reports not charging, and the
// battery state machine may leave Normal then.
bool is_charging_status(Bq25798ChargeStatus status) {
    return status == Bq25798ChargeStatusTrickle || status == Bq25798ChargeStatusPre ||
           status == Bq25798ChargeStatusFast || status == Bq25798ChargeStatusTaper ||
           status == Bq25798ChargeStatusTopOff;
}

// Counts consecutive failures of any kind. With kFailureLogEvery at 60, it logs at the 1st, 60th,
// 120th and later multiples.
void charger_failed(Power* power, const char* what) {
    power->charger_failures++;
    if(power->charger_failures == 1 || power->charger_failures % kFailureLogEvery == 0) {
        MIVO_LOG_E(TAG, "Charger %s failed (%lu in a row), retrying", what, (unsigned long)power->charger_failures);
    }
}

// Resets the streak once a full update read succeeds, logging only if there was a streak to end.
void charger_succeeded(Power* power) {
    if(power->charger_failures > 0) {
        MIVO_LOG_I(TAG, "Charger answers again after %lu failures", (unsigned long)power->charger_failures);
        power->charger_failures = 0;
    }
}

// Everything the service programs into the charger; run again after a failed write
// or after the chip came back.
bool charger_program(Power* power) {
    // The && chain stops at the first failed write. The pending flag then makes the next update
    // rerun the whole set, not just the rest.
    bool ok = bq25798_set_charge_current_limit(power->charger_current_limit) &&
              bq25798_set_charge_voltage_limit(POWER_CHARGE_VOLTAGE_LIMIT_MV) &&
              bq25798_set_input_current_limit(power->input_current_limit) &&
              bq25798_charge_enable(power->charger_enabled);
    power->charger_settings_pending = !ok;
    if(!ok) charger_failed(power, "write");
    return ok;
}

bool charger_probe(Power* power) {
    // Reset returns the chip to its defaults, as the test shows for the charge current. The
    // service's own limits must therefore be programmed after every successful probe.
    power->charger_alive = bq25798_init() && bq25798_reset() && bq25798_set_cfg();
    return power->charger_alive;
}

void set_usb_connected(Power* power, bool connected) {
    // Publishes only on a real change, so the interrupt and the update can both report the same
    // VBUS state without a duplicate event.
    if(connected == power->usb_connected) return;
    power->usb_connected = connected;
    publish(power, PowerEventUsbConnectionStateUpdate);
}

void shut_down(Power* power) {
    // Subscribers hear of the shutdown before power goes. If the switch-off write fails, each
    // later update calls this again, so the event is published once per retry.
    publish(power, PowerEventShutdown);
    if(!bq25798_power_switch(Bq25798PowerOff)) {
        charger_failed(power, "switch-off");
        power->power_off_pending = true;
    }
}

void enter_shipping_mode(Power* power) {
    // With USB present the chip would not go into ship mode. The wait flag lets power_update
    // finish the job once USB is gone.
    if(power->usb_connected) {
        MIVO_LOG_I(TAG, "Awaiting for USB to be disconnected to enter shipping mode...");
        power->shipping_mode_wait = true;
        return;
    }
    power->shipping_mode_wait = false;
    MIVO_LOG_I(TAG, "Entering shipping mode...");
    shut_down(power);
}

void update_battery_state(Power* power) {
    PowerBatteryState next =
        power_battery_state_next(power->battery_state, power->info.charge, power->info.is_charging);
    if(next == power->battery_state) return;
    MIVO_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(power->battery_state),
        power_battery_state_name(next));
    // Both tables are indexed by PowerBatteryState, so they rely on Normal, Low and Critical being
    // 0, 1 and 2. Stop of the old state is published before start of the new one.
    static const PowerEventType stop[] = {
        PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};
    static const PowerEventType start[] = {
        PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
    PowerBatteryState previous = power->battery_state;
    power->battery_state = next;
    publish(power, stop[previous]);
    publish(power, start[next]);
}

void update_charge(Power* power, const Bq25798AdcValues* adc) {
    int32_t estimate =
        power_get_battery_charge(power->bat_cal, (int32_t)adc->voltage_battery_mv, adc->current_battery_ma);
    // A negative charge_last means no estimate yet, so the first reading is taken as it is.
    if(power->charge_last < 0) {
        power->charge_last = (float)estimate;
    } else {
        // The estimate jumps with the load; follow it only the way the current
        // actually moves the charge.
        bool follow =
            adc->current_battery_ma > 0 ? (float)estimate > power->charge_last : (float)estimate < power->charge_last;
        // Moves 5 % of the way toward the estimate. For example, 50.0 charging toward 60 gives
        // 50.5. A current of zero counts as discharging, so only falls are followed.
        if(follow) power->charge_last = 0.95f * power->charge_last + 0.05f * (float)estimate;
    }
    uint8_t charge = (uint8_t)lroundf(power->charge_last);
    // Only a change in the rounded whole percent is published, not every small drift in
    // charge_last.
    if(charge != power->info.charge) {
        power->info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }
}

void power_update(void* context) {
    auto* power = (Power*)context;
    // While the chip is down, nothing else in the update runs, including a pending switch-off.
    if(!power->charger_alive) {
        // A quiet read first: the probe's own log line would repeat every second.
        Bq25798Status status;
        if(!bq25798_get_charger_status(&status) || !charger_probe(power)) {
            charger_failed(power, "probe");
            return;
        }
        MIVO_LOG_I(TAG, "Charger is ready");
        // The probe reset the chip, so everything the service programs is written again below.
        power->charger_settings_pending = true;
    }
    if(power->power_off_pending) {
        shut_down(power);
        return;
    }
    // If programming fails, this tick's reads are skipped and the write is tried again next tick.
    if(power->charger_settings_pending && !charger_program(power)) return;

    Bq25798Status status;
    Bq25798Fault fault;
    Bq25798AdcValues adc;
    bool charge_enabled = false;
    // All four reads must succeed. Otherwise nothing in info changes this tick, and the failure
    // streak keeps counting.
    if(!bq25798_get_charger_status(&status) || !bq25798_get_charger_fault(&fault) || !bq25798_get_adc_values(&adc) ||
        !bq25798_is_charge_enabled(&charge_enabled)) {
        charger_failed(power, "read");
        return;
    }
    charger_succeeded(power);

    bool battery_present = bq25798_status_is_battery_present(&status);
    if(battery_present != power->battery_ready) {
        power->battery_ready = battery_present;
        if(battery_present) {
            MIVO_LOG_I(TAG, "Battery is ready");
            publish(power, PowerEventBatteryPresent);
        } else {
            MIVO_LOG_W(TAG, "Battery is not present");
            publish(power, PowerEventBatteryNotPresent);
        }
    }
    // Published here too: the interrupt may come after this update already saw
    // the change, and the event must not be lost then.
    set_usb_connected(power, bq25798_status_is_vbus_present(&status));
    if(power->shipping_mode_wait && !power->usb_connected) {
        enter_shipping_mode(power);
        return;
    }

    // Anything under 2500 mV counts as no average yet, for example the initial zero, so the
    // reading is taken directly. After that the average moves 10 % per tick: 3800 with a reading
    // of 3700 gives 3790.
    if(power->info.voltage_battery < 2500.0f) {
        power->info.voltage_battery = (float)adc.voltage_battery_mv;
    } else {
        power->info.voltage_battery = 0.9f * power->info.voltage_battery + 0.1f * (float)adc.voltage_battery_mv;
    }

    Bq25798ChargeStatus charge_status = bq25798_status_get_charge_status(&status);
    bool is_charging = is_charging_status(charge_status);
    if(is_charging != power->info.is_charging) {
        power->info.is_charging = is_charging;
        publish(power, PowerEventChargingStateUpdate);
    }

    if(battery_present) {
        update_charge(power, &adc);
    } else if(power->charge_last >= 0 || power->info.charge != 0) {
        // Without a cell there is nothing to estimate; a new cell starts afresh.
        power->charge_last = -1.0f;
        power->info.charge = 0;
        publish(power, PowerEventChargeAmountUpdate);
    }

    power->info.is_full_charged = charge_status == Bq25798ChargeStatusDone;
    power->info.charge_enabled = charge_enabled;
    power->info.current_battery = adc.current_battery_ma;
    power->info.current_usb = adc.current_usb_ma;
    power->info.voltage_usb = (float)adc.voltage_usb_mv;
    power->info.temperature_charger = adc.temperature_die_c;
    // Stored as the raw thermistor percentage, not degrees. power_get_temperature_battery_celsius
    // converts it.
    power->info.temperature_battery = adc.thermistor_percent;
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    // Raw status and fault bytes are copied for diagnostics, unparsed.
    memcpy(power->info.debug.charger_status, status.raw, sizeof(status.raw));
    memcpy(power->info.debug.charger_fault, fault.raw, sizeof(fault.raw));

    // Set once, when charging first reaches Fast, Taper, TopOff or Done. Besides logging, its only
    // effect is to let PdRequest pass its check.
    if(!power->pd_initialized &&
        (charge_status == Bq25798ChargeStatusFast || charge_status == Bq25798ChargeStatusTaper ||
            charge_status == Bq25798ChargeStatusTopOff || charge_status == Bq25798ChargeStatusDone)) {
        MIVO_LOG_I(TAG, "Initializing USB PD");
        power->pd_initialized = true;
        // No USB PD part on this board yet: the input stays at the Type-C default.
    }

    // Runs after update_charge, so the state machine sees this tick's charge and charging flag.
    if(battery_present) update_battery_state(power);
}

void power_interrupt(void* object, void* context) {
    auto* power = (Power*)context;
    // Takes the token the ISR released, without waiting, so the semaphore is empty again for the
    // next interrupt.
    mivo_semaphore_acquire((MivoSemaphore*)object, 0);
    uint32_t flags = 0;
    Bq25798Status status;
    // Reading the flags also clears them, as the driver test shows, so a failure here drops this
    // interrupt's flags.
    if(!bq25798_get_charger_irq_flags(&flags) || !bq25798_get_charger_status(&status)) {
        charger_failed(power, "interrupt read");
        return;
    }
    MIVO_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for(uint32_t bit = 0; bit < 32; bit++) {
        if((flags & (1UL << bit)) && kIrqFlagNames[bit]) MIVO_LOG_D(TAG, "\t%s", kIrqFlagNames[bit]);
    }
    if(flags & BQ25798_IRQ_FLAG_VBUS_PRESENT) {
        bool present = bq25798_status_is_vbus_present(&status);
        // When VBUS appears, the input current limit is written again. A failed write is left for
        // the update to retry through the pending flag.
        if(present && !bq25798_set_input_current_limit(power->input_current_limit)) {
            power->charger_settings_pending = true;
            charger_failed(power, "write");
        }
        set_usb_connected(power, present);
    }
    // The ADC is enabled again on every interrupt, whatever the flags. A failure here is only
    // counted.
    if(!bq25798_adc_enable(true)) charger_failed(power, "write");
}

void charger_isr(void* context) {
    // The ISR only wakes the event loop. All bus traffic happens on the service thread in
    // power_interrupt.
    mivo_semaphore_release(((Power*)context)->gpio_semaphore);
}

// The intercom owns the co-processor's reset line: it must synchronise again after
// the restart. Asked without waiting; a system without the link has nothing to reset.
void reset_coprocessor(IntercomResetMode mode) {
    if(!mivo_record_exists(RECORD_INTERCOM)) {
        MIVO_LOG_W(TAG, "No co-processor link, %s skipped",
            mode == IntercomResetModeBootLoader ? "boot loader entry" : "restart");
        return;
    }
    // The record is opened only for this one call and closed right after.
    intercom_reset_coprocessor((Intercom*)mivo_record_open(RECORD_INTERCOM), mode);
    mivo_record_close(RECORD_INTERCOM);
}

void reboot(Power* power, PowerRebootMode mode) {
    // Restarting only the co-processor publishes no shutdown event, since this processor keeps
    // running.
    if(mode == PowerRebootNormal917) {
        reset_coprocessor(IntercomResetModeRestart);
        return;
    }
    publish(power, PowerEventShutdown);
    switch(mode) {
    // The cases have no breaks, so each step runs only if the one above it returns. A hardware
    // reset that does not cut power within kHardwareResetWaitMs ends in mivo_crash.
    case PowerRebootHardware:
        if(!bq25798_power_switch(Bq25798PowerReset)) charger_failed(power, "reset");
        mivo_delay_ms(kHardwareResetWaitMs);
        mivo_crash("Hardware reset did not happen");
    case PowerRebootNormal:
        // The intercom restarts the co-processor whenever it starts, so resetting this
        // processor restarts both, in that order, without waiting on the intercom.
    case PowerRebootNormalU5:
        mivo_hal_reset();
    case PowerRebootDfuU5:
        mivo_hal_enter_boot_loader();
    case PowerRebootDfu917:
        reset_coprocessor(IntercomResetModeBootLoader);
        return;
    case PowerRebootNormal917:
        return;
    }
}

// A file that does not load keeps the calibration in use.
void load_bat_cal(Power* power, const char* path) {
    // The old calibration is freed only after a new one has loaded, so bat_cal is never left
    // empty.
    const PowerBatCalibration* calibration = power_bat_cal_load(power->storage, path);
    if(calibration) {
        power_bat_cal_free(power->bat_cal);
        power->bat_cal = calibration;
    }
}

void usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    MIVO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", voltage_mv / 1000.0, current_ma / 1000.0);
    // The capabilities come from the USB PD part; without it there are none.
    MIVO_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", (unsigned)power->pd_info.cap_number,
        power->pd_info.passive_mode_current / 1000.0);
    power->pd_info.voltage_set = voltage_mv;
    power->pd_info.current_max = current_ma;
    // pd_info keeps the requested current, but the charger gets it clamped to the chip's maximum.
    // While the charger is down, the value is stored and charger_program applies it after the next
    // probe.
    if(current_ma > BQ25798_INPUT_CURRENT_LIMIT_MAX_MA) current_ma = BQ25798_INPUT_CURRENT_LIMIT_MAX_MA;
    power->input_current_limit = current_ma;
    if(power->charger_alive && !bq25798_set_input_current_limit(current_ma)) {
        power->charger_settings_pending = true;
        charger_failed(power, "write");
    }
}

void handle_message(Power* power, PowerMessage* message) {
    // The answer pointers belong to a caller that may have given up.
    if(message->request && !mivo_request_take(message->request)) return;
    switch(message->type) {
    case PowerMessageTypeOff:
        MIVO_LOG_I(TAG, "Switching off");
        shut_down(power);
        break;
    case PowerMessageTypeReboot:
        reboot(power, message->data.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        *message->data.info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *message->data.bool_result = power->usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *message->data.bool_result = power->battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        // The setting is kept even when the write fails or the chip is down, so charger_program
        // later writes the current value.
        power->charger_enabled = message->data.bool_param;
        if(power->charger_alive && !bq25798_charge_enable(power->charger_enabled)) {
            power->charger_settings_pending = true;
            charger_failed(power, "write");
        }
        break;
    case PowerMessageTypeSetChargeCurrent:
        power->charger_current_limit = message->data.uint_param;
        if(power->charger_alive && !bq25798_set_charge_current_limit(power->charger_current_limit)) {
            power->charger_settings_pending = true;
            charger_failed(power, "write");
        }
        break;
    case PowerMessageTypePdGetInfo:
        *message->data.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        // This request is never passed on. Its only effect is the warning when PD is not running.
        if(!power->battery_ready || !power->pd_initialized || power->usb_pd == nullptr) {
            MIVO_LOG_W(TAG, "USB PD request for %lu mV ignored: PD is not running",
                (unsigned long)message->data.pd_mode.voltage_mv);
        }
        break;
    case PowerMessageTypeLoadBatCal:
        load_bat_cal(power, message->data.path);
        // The message owned the copied path, so it is freed once used.
        mivo_free(message->data.path);
        break;
    case PowerMessageTypeUsbPdUpdate:
        usb_pd_update(power, message->data.pd_mode.voltage_mv, message->data.pd_mode.current_ma);
        break;
    }
    // Completing the request releases the caller waiting in post_and_wait.
    if(message->request) mivo_request_complete(message->request);
}

void power_queue_callback(void* object, void* context) {
    PowerMessage message;
    // One message is taken per event, without blocking.
    if(mivo_message_queue_get((MivoMessageQueue*)object, &message, 0) == MivoStatusOk) {
        handle_message((Power*)context, &message);
    }
}

void post(Power* power, PowerMessage* message) {
    // Waits as long as it takes for room in the queue. Any status other than Ok stops the program
    // through mivo_check.
    mivo_check(mivo_message_queue_put(power->queue, message, MivoWaitForever) == MivoStatusOk);
}

// A request the service did not answer in time leaves the answer as it was.
void post_and_wait(Power* power, PowerMessage* message) {
    message->request = mivo_request_alloc(power->thread_id);
    if(mivo_request_post_and_wait(message->request, power->queue, message, POWER_REQUEST_TIMEOUT_MS) != MivoStatusOk) {
        MIVO_LOG_E(TAG, "Request %d timed out", (int)message->type);
    }
}

// A request the service answers with one flag.
bool ask_flag(Power* power, PowerMessageType type) {
    bool result = false;
    PowerMessage message = {};
    message.type = type;
    message.data.bool_result = &result;
    post_and_wait(power, &message);
    return result;
}

} // namespace

Power* power_alloc(void) {
    auto* power = (Power*)mivo_malloc(sizeof(Power));
    power->thread_id = mivo_thread_get_current_id();
    power->event_loop = mivo_event_loop_alloc();
    power->queue = mivo_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    mivo_event_loop_subscribe_message_queue(
        power->event_loop, power->queue, MivoEventLoopEventIn, power_queue_callback, power);
    mivo_event_loop_tick_set(power->event_loop, POWER_UPDATE_INTERVAL_MS, power_update, power);
    power->event_pubsub = mivo_pubsub_alloc();
    power->input_current_limit = POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA;
    // Charge current starts at the service maximum and input current at the default, until a
    // request or a PD update changes them.
    power->charger_current_limit = POWER_CHARGE_CURRENT_MAX_MA;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    power->bat_cal = power_bat_cal_builtin();
    // Minus one marks no charge estimate yet, as update_charge expects.
    power->charge_last = -1.0f;
    power->info.charge_enabled = true;

    MIVO_LOG_I(TAG, "Configuring interrupt source");
    power->gpio_semaphore = mivo_semaphore_alloc(1, 0);
    mivo_event_loop_subscribe_semaphore(
        power->event_loop, power->gpio_semaphore, MivoEventLoopEventIn, power_interrupt, power);
    // The ISR is hooked up only after the semaphore is subscribed, so the first interrupt already
    // has a listener.
    bq25798_bus_set_interrupt_callback(charger_isr, power);

    MIVO_LOG_I(TAG, "Initializing charger");
    if(charger_probe(power)) {
        MIVO_LOG_I(TAG, "Charger is ready");
        Bq25798Status status;
        if(bq25798_get_charger_status(&status)) {
            // Taking the initial USB state here means set_usb_connected publishes no event for it
            // at the first update.
            power->usb_connected = bq25798_status_is_vbus_present(&status);
            power->battery_ready = bq25798_status_is_battery_present(&status);
            if(power->battery_ready) {
                MIVO_LOG_I(TAG, "Battery is present");
                publish(power, PowerEventBatteryPresent);
            } else {
                MIVO_LOG_W(TAG, "Battery is not present");
                publish(power, PowerEventBatteryNotPresent);
            }
        } else {
            charger_failed(power, "read");
        }
        // Programmed even if the status read failed. A failed write sets the pending flag for the
        // update to retry.
        charger_program(power);
    } else {
        // The update keeps probing; the device runs on without charger data.
        MIVO_LOG_E(TAG, "Charger is absent");
    }
    if(mivo_hal_nvm_get_flag(MivoHalNvmFlagRebootIntoShippingMode)) {
        // Cleared first: a device that cannot switch off must not retry at every boot.
        mivo_hal_nvm_set_flag(MivoHalNvmFlagRebootIntoShippingMode, false);
        enter_shipping_mode(power);
    }
    return power;
}

void power_attach_storage(Power* power, Storage* storage) {
    power->storage = storage;
    // Read here, not queued: the queue may already be full of requests that only
    // the running loop drains.
    load_bat_cal(power, POWER_FACTORY_BAT_CAL_PATH);
}

void power_run(Power* power) {
    MIVO_LOG_I(TAG, "Running event loop");
    mivo_event_loop_run(power->event_loop);
}

void power_stop(Power* power) {
    // mivo_event_loop_run in power_run returns once the loop is stopped.
    mivo_event_loop_stop(power->event_loop);
}

void power_free(Power* power) {
    // The ISR is detached first, so a late interrupt cannot release the semaphore freed below.
    bq25798_bus_set_interrupt_callback(nullptr, nullptr);
    mivo_event_loop_unsubscribe(power->event_loop, power->gpio_semaphore);
    mivo_event_loop_unsubscribe(power->event_loop, power->queue);
    // Requests still queued carry owned paths.
    PowerMessage message;
    // Draining completes every request still waiting, so their callers are released with their
    // answers untouched.
    while(mivo_message_queue_get(power->queue, &message, 0) == MivoStatusOk) {
        if(message.type == PowerMessageTypeLoadBatCal) mivo_free(message.data.path);
        if(message.request && mivo_request_take(message.request)) mivo_request_complete(message.request);
    }
    mivo_event_loop_free(power->event_loop);
    mivo_message_queue_free(power->queue);
    mivo_semaphore_free(power->gpio_semaphore);
    mivo_pubsub_free(power->event_pubsub);
    power_bat_cal_free(power->bat_cal);
    mivo_free(power);
}

int32_t power_srv(void* p) {
    (void)p;
    Power* power = power_alloc();
    mivo_record_create(RECORD_POWER, power);
    // Only now: the storage service waits for this service's record before it
    // creates its own.
    power_attach_storage(power, (Storage*)mivo_record_open(RECORD_STORAGE));
    power_run(power);
    // The loop runs for the life of the system, so ending it is treated as fatal.
    mivo_crash("Power service loop ended");
}

PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool is_charging) {
    // Charging always means Normal. Otherwise the thresholds have hysteresis: Normal drops to Low
    // at 11 % or less and to Critical at 1 % or less. Low returns to Normal only above 18 %.
    // Critical rises to Low at 9 % or more. For example, 15 % in Low stays Low.
    if(is_charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        if(charge <= 1) return PowerBatteryStateCritical;
        if(charge <= 11) return PowerBatteryStateLow;
        break;
    case PowerBatteryStateLow:
        if(charge > 18) return PowerBatteryStateNormal;
        if(charge <= 1) return PowerBatteryStateCritical;
        break;
    case PowerBatteryStateCritical:
        if(charge > 18) return PowerBatteryStateNormal;
        if(charge >= 9) return PowerBatteryStateLow;
        break;
    }
    return state;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal:
        return "Normal";
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    }
    return "?";
}

float power_get_temperature_battery_celsius(float thermistor_percent) {
    constexpr float kHottest = 125.0f;
    constexpr float kColdest = -40.0f;
    // The ends of the range have no finite resistance; say so with the limits.
    if(!(thermistor_percent > 0.0f)) return kHottest;
    if(!(thermistor_percent < 100.0f)) return kColdest;
    double x = 1.0 - thermistor_percent / 100.0;
    // Turns the voltage fraction into a thermistor resistance through the fixed network terms. The
    // B-parameter equation is then applied, referenced to 298.15 K.
    double conductance = x / ((1.0 - x) * 5230.0) - 1.0 / 31600.0;
    if(!(conductance > 0.0)) return kColdest;
    double resistance = 1.0 / conductance;
    double inverse = log(resistance / 10000.0) / 3380.0 + 1.0 / 298.15;
    if(!(inverse > 0.0)) return kHottest;
    double celsius = 1.0 / inverse - 273.15;
    if(!isfinite(celsius) || celsius > kHottest) return kHottest;
    if(celsius < kColdest) return kColdest;
    return (float)celsius;
}

bool power_off(Power* power) {
    // USB presence is asked of the service and waited for. The switch-off itself is only queued,
    // so true means accepted, not done.
    if(power_is_usb_connected(power)) return false;
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    post(power, &message);
    return true;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.data.reboot_mode = mode;
    post_and_wait(power, &message);
}

void power_get_info(Power* power, PowerInfo* info) {
    PowerMessage message = {};
    message.type = PowerMessageTypeGetInfo;
    message.data.info = info;
    post_and_wait(power, &message);
}

bool power_is_usb_connected(Power* power) {
    return ask_flag(power, PowerMessageTypeIsUsbConnected);
}

bool power_is_battery_ready(Power* power) {
    return ask_flag(power, PowerMessageTypeIsBatteryReady);
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage message = {};
    message.type = PowerMessageTypeChargeEnable;
    message.data.bool_param = enable;
    post_and_wait(power, &message);
}

void power_set_charge_current(Power* power, uint32_t milliamperes) {
    // A current above the service maximum stops the program here, before anything is queued.
    mivo_check(milliamperes <= POWER_CHARGE_CURRENT_MAX_MA);
    PowerMessage message = {};
    message.type = PowerMessageTypeSetChargeCurrent;
    message.data.uint_param = milliamperes;
    post_and_wait(power, &message);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    PowerMessage message = {};
    message.type = PowerMessageTypePdGetInfo;
    message.data.pd_info = info;
    post_and_wait(power, &message);
}

void power_set_pd_mode(Power* power, uint32_t millivolts) {
    PowerMessage message = {};
    message.type = PowerMessageTypePdRequest;
    // Only a voltage is sent, and current_ma stays zero.
    message.data.pd_mode.voltage_mv = millivolts;
    post_and_wait(power, &message);
}

void power_load_bat_cal(Power* power, const char* path) {
    PowerMessage message = {};
    message.type = PowerMessageTypeLoadBatCal;
    // The copy is owned by the message and freed by handle_message, or by power_free if it is
    // still queued.
    message.data.path = mivo_strdup(path);
    post(power, &message);
}

MivoPubSub* power_get_pubsub(Power* power) {
    return power->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t millivolts, uint32_t milliamperes) {
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.data.pd_mode.voltage_mv = millivolts;
    message.data.pd_mode.current_ma = milliamperes;
    // Queued without a request, so the caller does not wait for the input limit to be applied.
    post(power, &message);
}
