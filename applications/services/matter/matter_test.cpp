// The Matter service against the link fake on the manual test clock: the frames it
// sends, its answers to the co-processor's frames, time-outs, and the certification
// files on a test card. The same service against the real intercom and the
// simulator is in matter_sim_test.cpp.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "intercom/intercom_link_test_fake.h"
#include "matter/matter_internal.h"
#include "matter/matter_test_support.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"
#include "storage/storage.h"
#include "test_support/log_capture.h"
#include "test_support/service_harness.h"
#include "test_support/test_card.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The RTC is frozen at this time, in milliseconds, and commissioning timestamps are checked
// against it.
constexpr int64_t kNow = 1'765'000'000'000;
const std::string kProductionCd = "/ext/apps_assets/matter/cd-production.der";
const std::string kDevCd = "/ext/apps_assets/matter/cd-dev.der";
const std::string kCertificationCd = "/ext/apps_assets/matter/cd-certification.der";

// Builds a full-size frame with the type in byte 0, the value in byte 2
// (MATTER_FRAME_PAYLOAD_OFFSET) and zero everywhere else.
Bytes frame(uint8_t type, uint8_t value = 0) {
    Bytes out(MATTER_FRAME_SIZE, 0);
    out[0] = type;
    out[2] = value;
    return out;
}

// Builds a PairingCodes frame with the success flag as its value. The QR text is copied at
// MATTER_PAIRING_QR_OFFSET and the manual code at MATTER_PAIRING_MANUAL_OFFSET; only the frame's
// zero bytes end them.
Bytes pairing_codes(bool success, const std::string& qr, const std::string& manual) {
    Bytes out = frame(MatterIntercomFrameTypePairingCodes, success ? 1 : 0);
    memcpy(out.data() + MATTER_PAIRING_QR_OFFSET, qr.data(), qr.size());
    memcpy(out.data() + MATTER_PAIRING_MANUAL_OFFSET, manual.data(), manual.size());
    return out;
}

// `size` bytes of a recognisable pattern.
std::string declaration(size_t size) {
    std::string out(size, '\0');
    // Each byte is 0x30 plus 7 for each position, wrapping within a char.
    for(size_t i = 0; i < size; i++) out[i] = (char)(0x30 + i * 7);
    return out;
}

class MatterTest : public testing::Test {
protected:
    // Every test starts with the clock frozen at kNow and a 100-byte production declaration on the
    // card.
    void SetUp() override {
        mivo_hal_rtc_test_freeze(kNow);
        card.write(kProductionCd, declaration(100));
    }

    void TearDown() override {
        // Releases any send the fake is holding, so the service thread is not left blocked when it
        // is stopped and joined.
        link.hold_sends(false);
        if(harness.running()) {
            matter_stop(matter);
            harness.join();
        }
        mivo_hal_rtc_test_release();
    }

    // Runs the service on the harness thread; 0 and null leave the hardware identity to the
    // defaults. The reboot hook only counts calls. Subscriptions are made before harness.ready and
    // removed after matter_run returns, before matter_free.
    void start(uint8_t hardware_version = 0, const char* hardware_code = nullptr) {
        ASSERT_TRUE(harness.start("MatterSrv", "matter", 8192, [this, hardware_version, hardware_code] {
            MatterConfig config = {};
            config.link = &link;
            config.hardware_version = hardware_version;
            config.hardware_code = hardware_code;
            config.reboot = [](void* context) { ((MatterTest*)context)->reboots++; };
            config.reboot_context = this;
            matter = matter_alloc(&config);
            MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(matter_get_pubsub(matter), on_event, this);
            MivoStateSub* cell = mivo_state_subscribe(matter_get_switch_state(matter), on_switch, this);
            harness.ready();
            matter_run(matter);
            mivo_state_unsubscribe(cell);
            mivo_pubsub_unsubscribe(matter_get_pubsub(matter), subscription);
            matter_free(matter);
        }));
    }

    // The link comes up; the service sends Initialization and the co-processor
    // answers BackendReady.
    void bring_up() {
        link.set_status(IntercomStatusOk);
        wait_sent(1);
        ASSERT_EQ(link.sent()[0][0], MatterIntercomFrameTypeInitialization);
        receive(frame(MatterIntercomFrameTypeBackendReady));
        // The first completion lets callers in.
        ASSERT_EQ(fabrics().count, 0U);
        // Clears the Initialization frame, so each test then sees only the frames it causes.
        link.take_sent();
    }

    void receive(const Bytes& bytes) {
        link.receive(bytes);
    }

    // Real time, bounded: liveness only.
    template <typename Done> void wait_for(Done done) {
        // Polls at most 50,000 times, 100 µs apart, so about five seconds of real time.
        for(int i = 0; i < 50'000 && !done(); i++) usleep(100);
        ASSERT_TRUE(done());
    }

    void wait_sent(size_t count) {
        wait_for([&] { return link.sent().size() >= count; });
    }

    MatterSwitchState cell() {
        return matter_test::switch_cell(matter);
    }

    void wait_cell(MatterSwitchState state) {
        wait_for([&] { return cell() == state; });
    }

    MatterStatus call(std::function<MatterStatus()> body) {
        return matter_test::call(std::move(body));
    }

    MatterCommissionedFabrics fabrics() {
        return matter_test::fabrics(matter);
    }

    MatterCertificationConfig certification() {
        MatterCertificationConfig out = {};
        matter_get_certification_config(matter, &out);
        return out;
    }

    // Called on the service thread. The mutex guards the vectors against the take_ functions on
    // the test thread.
    static void on_event(const void* message, void* context) {
        auto* self = (MatterTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(*(const MatterEvent*)message);
    }

    static void on_switch(const void* value, void* context) {
        auto* self = (MatterTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->switch_changes.push_back(*(const uint8_t*)value);
    }

    std::vector<MatterEvent> take_events() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<MatterEvent> out;
        out.swap(events);
        return out;
    }

    std::vector<uint8_t> take_switch_changes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        out.swap(switch_changes);
        return out;
    }

    test::TestCard card;
    IntercomLinkFake link;
    test::ServiceHarness harness;
    Matter* matter = nullptr;
    std::atomic<int> reboots{0};
    std::mutex mutex;
    std::vector<MatterEvent> events;
    std::vector<uint8_t> switch_changes;
};

// Each case starts its own service and resets the fake afterwards, so the next case sees one fresh
// Initialization.
TEST_F(MatterTest, InitializationCarriesTheHardwareIdentityAndTheDeclaration) {
    struct Case {
        uint8_t version;
        const char* code;
        uint8_t sent_version;
        std::string sent_code;
    } cases[] = {
        {7, "ZB-7", 7, "ZB-7"},
        // A board without a version of its own.
        {0, nullptr, MATTER_DEFAULT_HW_VERSION, MATTER_DEFAULT_HW_CODE},
        // The text is cut to its 19 characters and a terminating zero.
        {3, "0123456789abcdefghijKLM", 3, "0123456789abcdefghi"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.sent_code);
        start(c.version, c.code);
        link.set_status(IntercomStatusOk);
        wait_sent(1);
        Bytes sent = link.take_sent()[0];
        EXPECT_EQ(link.channel_id(), IntercomChannelIdMatter);
        ASSERT_EQ(sent.size(), MATTER_FRAME_SIZE);
        EXPECT_EQ(sent[0], MatterIntercomFrameTypeInitialization);
        // The version is in byte 2. The code text starts at byte 3 in a MATTER_HW_VERSION_STR_SIZE
        // field whose last byte, byte 22, stays zero.
        EXPECT_EQ(sent[2], c.sent_version);
        EXPECT_EQ(std::string((const char*)sent.data() + 3), c.sent_code);
        EXPECT_EQ(sent[3 + MATTER_HW_VERSION_STR_SIZE - 1], 0);
        std::string cd = declaration(100);
        EXPECT_EQ(std::string((const char*)sent.data() + MATTER_CD_DATA_OFFSET, cd.size()), cd);
        EXPECT_EQ(sent[MATTER_CD_DATA_OFFSET + cd.size()], 0) << "unused bytes are zero";
        // The length is little-endian at MATTER_CD_LENGTH_OFFSET: 100 is sent as 100 then 0, and
        // 300 would be 44 then 1.
        EXPECT_EQ(sent[MATTER_CD_LENGTH_OFFSET] | (sent[MATTER_CD_LENGTH_OFFSET + 1] << 8), (int)cd.size());
        EXPECT_EQ(link.send_timeouts().back(), MATTER_SEND_TIMEOUT_MS);
        matter_stop(matter);
        harness.join();
        link.reset();
    }
}

// 512 bytes fill MATTER_CD_DATA_SIZE exactly and are sent; 513 and more send nothing at all.
TEST_F(MatterTest, DeclarationSizes) {
    // A cut declaration would carry a broken signature: anything over the field is
    // refused instead of being sent as its first 511 bytes.
    struct Case {
        size_t size;
        bool sent;
    } cases[] = {{1, true}, {511, true}, {512, true}, {513, false}, {600, false}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.size);
        card.write(kProductionCd, declaration(c.size));
        start();
        link.set_status(IntercomStatusOk);
        if(c.sent) {
            wait_sent(1);
            Bytes sent = link.take_sent()[0];
            // A size of 512 arrives as 0 then 2.
            EXPECT_EQ((size_t)(sent[MATTER_CD_LENGTH_OFFSET] | (sent[MATTER_CD_LENGTH_OFFSET + 1] << 8)), c.size);
            EXPECT_EQ(std::string((const char*)sent.data() + MATTER_CD_DATA_OFFSET, c.size), declaration(c.size));
            receive(frame(MatterIntercomFrameTypeBackendReady));
        }
        // InitBackend completes either way (BadConfig sends nothing) and lets callers in.
        EXPECT_EQ(fabrics().count, 0U);
        // In the sent case the Initialization was already taken, so both branches expect nothing
        // more.
        EXPECT_TRUE(link.sent().empty());
        matter_stop(matter);
        harness.join();
        link.reset();
    }
}

// wanted is the parsed selection, or None when it is missing or invalid. actual is the declaration
// that was found: with no valid selection, production, dev and certification are tried in that
// order, while dev may only move on to certification.
TEST_F(MatterTest, CertificationSelectionAndFallback) {
    const MatterCertificationType kNone = MatterCertificationTypeNone;
    struct Case {
        const char* name;
        const char* selection; // null: no file
        std::vector<std::string> files;
        MatterCertificationType wanted;
        MatterCertificationType actual;
        std::string empty_file;
    } cases[] = {
        {"production", "production", {kProductionCd, kDevCd}, MatterCertificationTypeProduction,
            MatterCertificationTypeProduction},
        {"dev falls forward to certification", "dev", {kCertificationCd}, MatterCertificationTypeDevelopment,
            MatterCertificationTypeProvisional},
        {"dev never falls back to production", "dev", {kProductionCd}, MatterCertificationTypeDevelopment, kNone},
        // A production device must not quietly send a development declaration.
        {"production does not fall back", "production", {kDevCd, kCertificationCd}, MatterCertificationTypeProduction,
            kNone},
        {"a line end makes the name invalid", "dev\n", {kDevCd}, kNone, MatterCertificationTypeDevelopment},
        {"no selection starts at production", nullptr, {kProductionCd, kDevCd}, kNone,
            MatterCertificationTypeProduction},
        {"no selection falls back in order", nullptr, {kCertificationCd}, kNone, MatterCertificationTypeProvisional},
        {"empty selection", "", {kDevCd}, kNone, MatterCertificationTypeDevelopment},
        {"unknown name", "development", {kDevCd}, kNone, MatterCertificationTypeDevelopment},
        {"an empty declaration is no declaration", "certification", {}, MatterCertificationTypeProvisional, kNone,
            kCertificationCd},
    };
    // All three declaration files and the selection are removed before each start, so only the
    // case's own files exist.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.remove(kProductionCd);
        card.remove(kDevCd);
        card.remove(kCertificationCd);
        card.remove(MATTER_CD_SELECTION_PATH);
        if(c.selection) card.write(MATTER_CD_SELECTION_PATH, c.selection);
        for(const std::string& path : c.files) card.write(path, declaration(40));
        // A zero-byte declaration file counts as no declaration.
        if(!c.empty_file.empty()) card.write(c.empty_file, "");
        start();
        MatterCertificationConfig config = certification();
        EXPECT_EQ(config.wanted, c.wanted);
        EXPECT_EQ(config.actual, c.actual);
        matter_stop(matter);
        harness.join();
    }
}

TEST_F(MatterTest, WithoutADeclarationTheBackendIsNeverInitialised) {
    card.remove(kProductionCd);
    start();
    link.set_status(IntercomStatusOk);
    // InitBackend completed with BadConfig: calls pass, nothing was sent.
    EXPECT_EQ(fabrics().count, 0U);
    EXPECT_TRUE(link.sent().empty());
    // The fake counts one open: the channel is opened even when there is nothing to send on it.
    EXPECT_EQ(link.opens(), 1) << "the channel is still opened";
}

// With no link, the caller is still blocked after 4999 ms. One more millisecond reaches
// MATTER_API_TIMEOUT_MS, and it returns Timeout without sending.
TEST_F(MatterTest, CallsBeforeTheLinkIsUpTimeOutAfterFiveSeconds) {
    start();
    matter_test::Caller<MatterStatus> caller([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); });
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), MATTER_API_TIMEOUT_MS - 1));
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), 0));
    EXPECT_FALSE(caller.done());
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), 1));
    EXPECT_EQ(caller.join(), MatterStatusTimeout);
    EXPECT_TRUE(link.sent().empty());
}

// Initialization goes out at 0 and the caller arrives at 1000. The clock moves to 4999 with both
// waiting. At 5000 InitBackend's response time ends and lets the caller send; the caller's own
// wait would have lasted until 6000.
TEST_F(MatterTest, SilentCoprocessorLeavesInitialisationToTheResponseTimer) {
    start();
    link.set_status(IntercomStatusOk);
    wait_sent(1);
    // The caller comes a second later, so its own wait outlasts InitBackend's.
    ASSERT_TRUE(harness.advance(1000));
    matter_test::Caller<MatterStatus> caller([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); });
    // The caller waits for its turn while InitBackend waits for BackendReady.
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), MATTER_RESPONSE_TIMEOUT_MS - 1000 - 1));
    ASSERT_TRUE(test::ManualClock::advance_when_blocked(caller.task(), 0));
    EXPECT_FALSE(caller.done());
    ASSERT_TRUE(harness.advance(1));
    // InitBackend timed out and let the caller in, which sends its frame.
    EXPECT_EQ(caller.join(), MatterStatusOk);
    std::vector<Bytes> sent = link.take_sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1], frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    // A BackendReady that comes after its time is ignored.
    receive(frame(MatterIntercomFrameTypeBackendReady));
    // fabrics() still answers, and the late frame started nothing new.
    EXPECT_EQ(fabrics().count, 0U);
}

TEST_F(MatterTest, SwitchStateIsSentOnlyWhenTheCellDiffers) {
    start();
    bring_up();
    EXPECT_EQ(cell(), MatterSwitchStateUnknown);
    EXPECT_EQ(call([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); }), MatterStatusOk);
    EXPECT_EQ(link.take_sent(), std::vector<Bytes>{frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn)});
    // The cell changes only when the co-processor reports the state.
    EXPECT_EQ(cell(), MatterSwitchStateUnknown);
    receive(frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    wait_cell(MatterSwitchStateOn);
    // The cell already reads On, so no frame is sent.
    EXPECT_EQ(call([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); }), MatterStatusOk);
    EXPECT_TRUE(link.take_sent().empty());
    // A report equal to the cell is no change for subscribers.
    receive(frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn));
    receive(frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff));
    wait_cell(MatterSwitchStateOff);
    // The first is the value at subscription.
    EXPECT_EQ(take_switch_changes(),
        (std::vector<uint8_t>{MatterSwitchStateUnknown, MatterSwitchStateOn, MatterSwitchStateOff}));
}

TEST_F(MatterTest, StartupModeAndShortSends) {
    start();
    bring_up();
    // Modes Off through Last are sent as values 0 to 3, in this order.
    for(uint8_t mode = MatterSwitchStartupModeOff; mode <= MatterSwitchStartupModeLast; mode++) {
        EXPECT_EQ(call([&] { return matter_set_switch_startup_mode(matter, (MatterSwitchStartupMode)mode); }),
            MatterStatusOk);
    }
    std::vector<Bytes> sent = link.take_sent();
    ASSERT_EQ(sent.size(), 4U);
    for(uint8_t mode = 0; mode < 4; mode++)
        EXPECT_EQ(sent[mode], frame(MatterIntercomFrameTypeSwitchStartupMode, mode));
    // A send that ran out of time is a time-out for the caller.
    link.set_accept(MATTER_FRAME_SIZE - 1);
    EXPECT_EQ(
        call([&] { return matter_set_switch_startup_mode(matter, MatterSwitchStartupModeOn); }), MatterStatusTimeout);
    EXPECT_EQ(call([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); }), MatterStatusTimeout);
}

TEST_F(MatterTest, CommissioningCodesAndResults) {
    start();
    bring_up();
    struct Case {
        bool success;
        MatterStatus status;
    } cases[] = {{true, MatterStatusOk}, {false, MatterStatusUnprovisioned}};
    for(const Case& c : cases) {
        MatterCommissioningInfo info = {};
        matter_test::Caller<MatterStatus> caller([&] { return matter_enable_commissioning(matter, &info); });
        wait_sent(1);
        EXPECT_EQ(link.take_sent(), std::vector<Bytes>{frame(MatterIntercomFrameTypeCommission)});
        // Codes longer than their fields are cut to fit with their zero.
        receive(pairing_codes(c.success, std::string(300, 'Q'), "3497-0112-332-EXTRA-DIGITS-HERE"));
        EXPECT_EQ(caller.join(), c.status);
        EXPECT_EQ(std::string(info.qr_code), std::string(MATTER_QR_CODE_SIZE - 1, 'Q'));
        EXPECT_EQ(std::string(info.manual_code), std::string("3497-0112-332-EXTRA-DIGITS-HERE", 26));
        EXPECT_EQ(info.window_duration_s, 900U);
    }
}

// The Commission frame goes out at 0. At 4999 the caller still waits; at 5000 it returns Timeout
// with info untouched.
TEST_F(MatterTest, LatePairingCodesAreIgnored) {
    start();
    bring_up();
    MatterCommissioningInfo info = {};
    matter_test::Caller<MatterStatus> caller([&] { return matter_enable_commissioning(matter, &info); });
    wait_sent(1);
    ASSERT_TRUE(harness.advance(MATTER_RESPONSE_TIMEOUT_MS - 1));
    ASSERT_TRUE(harness.settle());
    EXPECT_FALSE(caller.done());
    ASSERT_TRUE(harness.advance(1));
    EXPECT_EQ(caller.join(), MatterStatusTimeout);
    EXPECT_EQ(info.qr_code[0], '\0');
    // The late answer finds no request: nothing is written and the next call runs.
    receive(pairing_codes(true, "MT:LATE", "1111"));
    EXPECT_EQ(fabrics().count, 0U);
    EXPECT_EQ(info.qr_code[0], '\0');
    MatterCommissioningInfo again = {};
    matter_test::Caller<MatterStatus> second([&] { return matter_enable_commissioning(matter, &again); });
    // Waits for two sends, because the first Commission frame was never taken from the fake.
    wait_sent(2);
    receive(pairing_codes(true, "MT:NEW", "2222"));
    EXPECT_EQ(second.join(), MatterStatusOk);
    EXPECT_STREQ(again.qr_code, "MT:NEW");
}

TEST_F(MatterTest, CommissioningStatusAndFabricCountReachThePubsubAndTheRecord) {
    start();
    bring_up();
    receive(frame(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusStarted));
    // The Complete report arrives 1500 ms after kNow, and that time becomes last_status_at.
    mivo_hal_rtc_test_step(1500);
    receive(frame(MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusComplete));
    receive(frame(MatterIntercomFrameTypeFabricCountUpdate, 2));
    // An unknown status is ignored.
    receive(frame(MatterIntercomFrameTypeCommissionStatus, 9));
    MatterCommissionedFabrics record = fabrics();
    EXPECT_EQ(record.count, 2U);
    EXPECT_EQ(record.last_status, MatterCommissioningStatusComplete);
    EXPECT_EQ(record.last_status_at, kNow + 1500);
    // Three events: Started, Complete and the fabric change. Status 9 adds no event and leaves
    // last_status at Complete.
    std::vector<MatterEvent> got = take_events();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].type, MatterEventTypeCommissioning);
    EXPECT_EQ(got[0].commissioning.status, MatterCommissioningStatusStarted);
    EXPECT_EQ(got[1].commissioning.status, MatterCommissioningStatusComplete);
    EXPECT_EQ(got[2].type, MatterEventTypeFabricCountChanged);
    EXPECT_EQ(got[2].fabric_count, 2U);
}

TEST_F(MatterTest, BadFramesAreDroppedWithALogLine) {
    start();
    bring_up();
    test::LogCapture log;
    ASSERT_TRUE(harness.settle());
    Bytes unknown_type = frame(9);
    Bytes bad_state = frame(MatterIntercomFrameTypeSwitchState, 3);
    // A frame one byte short, one a byte too long, an unknown type and switch value 3 are all
    // dropped. The valid Off after them shows frames are still read.
    receive(Bytes(MATTER_FRAME_SIZE - 1, 0));
    receive(Bytes(MATTER_FRAME_SIZE + 1, 0));
    receive(unknown_type);
    receive(bad_state);
    receive(frame(MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff));
    wait_cell(MatterSwitchStateOff);
    EXPECT_NE(log.text().find("Dropping frame"), std::string::npos);
    EXPECT_EQ(fabrics().count, 0U);
}

// A SwitchState once went through the four-frame queue like any frame: a burst
// while the service was busy lost the newest one and left the cell stale.
TEST_F(MatterTest, BurstOfSwitchStatesEndsWithTheCellAtTheLastOne) {
    start();
    bring_up();
    // The service is held inside a send, so nothing is taken off the queue.
    link.hold_sends(true);
    // This call stays inside the held send until hold_sends(false).
    matter_test::Caller<MatterStatus> busy(
        [&] { return matter_set_switch_startup_mode(matter, MatterSwitchStartupModeOn); });
    link.wait_in_send();
    // Six fabric updates arrive for a receive queue of MATTER_RX_QUEUE_SIZE, four.
    for(int i = 0; i < 6; i++) receive(frame(MatterIntercomFrameTypeFabricCountUpdate, (uint8_t)(i + 1)));
    const uint8_t burst[] = {
        MatterSwitchStateOn, MatterSwitchStateOff, MatterSwitchStateOn, MatterSwitchStateOff, MatterSwitchStateOn};
    // These switch reports arrive when the queue is already full, yet the test expects the cell to
    // end at the last one, On.
    for(uint8_t state : burst) receive(frame(MatterIntercomFrameTypeSwitchState, state));
    link.hold_sends(false);
    EXPECT_EQ(busy.join(), MatterStatusOk);
    wait_cell(MatterSwitchStateOn);
    // The queue kept its first four frames, the fifth and sixth were dropped.
    EXPECT_EQ(fabrics().count, 4U);
}

// Each mode starts its own service; the mode only decides whether the reboot hook is called.
TEST_F(MatterTest, FactoryResetAnswersAndRebootsLater) {
    struct Case {
        MatterFactoryResetMode mode;
        int reboots;
    } cases[] = {{MatterFactoryResetReboot, 1}, {MatterFactoryResetNoReboot, 0}};
    for(const Case& c : cases) {
        SCOPED_TRACE((int)c.mode);
        reboots = 0;
        start();
        bring_up();
        // fabrics() answering with this count of 1 right after the reset shows the API is free at
        // once.
        receive(frame(MatterIntercomFrameTypeFabricCountUpdate, 1));
        EXPECT_EQ(call([&] { return matter_factory_reset_ex(matter, c.mode); }), MatterStatusOk);
        EXPECT_EQ(link.take_sent(), std::vector<Bytes>{frame(MatterIntercomFrameTypeReset)});
        // The fabric count's own event may come before or after the reset's.
        size_t will_reboot = 0;
        for(const MatterEvent& event : take_events()) {
            if(event.type == MatterEventTypeWillReboot) {
                will_reboot++;
            } else {
                EXPECT_EQ(event.type, MatterEventTypeFabricCountChanged);
            }
        }
        // WillReboot is published once in both modes, even with NoReboot.
        EXPECT_EQ(will_reboot, 1U);
        // The API is free again at once.
        EXPECT_EQ(fabrics().count, 1U);
        // The hook is due MATTER_REBOOT_DELAY_MS after the reset. It has not run at 2499 ms, runs
        // at 2500 ms, and only in Reboot mode.
        ASSERT_TRUE(harness.advance(MATTER_REBOOT_DELAY_MS - 1));
        ASSERT_TRUE(harness.settle());
        EXPECT_EQ(reboots.load(), 0);
        ASSERT_TRUE(harness.advance(1));
        ASSERT_TRUE(harness.settle());
        EXPECT_EQ(reboots.load(), c.reboots);
        matter_stop(matter);
        harness.join();
        link.reset();
    }
}

// The fake accepts no bytes, so the Reset frame never goes out: the call times out, nothing is
// published, and no reboot follows even after 5000 ms.
TEST_F(MatterTest, FactoryResetThatCannotBeSentChangesNothing) {
    start();
    bring_up();
    link.set_accept(0);
    EXPECT_EQ(call([&] { return matter_factory_reset(matter); }), MatterStatusTimeout);
    EXPECT_TRUE(take_events().empty());
    ASSERT_TRUE(harness.advance(MATTER_REBOOT_DELAY_MS * 2));
    EXPECT_EQ(reboots.load(), 0);
}

// The selection file, its directory and the apps data directory are removed after start, so each
// write must create the whole path.
TEST_F(MatterTest, SelectionFileIsWrittenForTheNextStart) {
    start();
    card.remove(MATTER_CD_SELECTION_PATH);
    card.remove(MATTER_CD_SELECTION_DIR);
    card.remove(STORAGE_APPS_DATA_DIR);
    struct Case {
        MatterCertificationType type;
        const char* text;
    } cases[] = {{MatterCertificationTypeDevelopment, "dev"}, {MatterCertificationTypeProvisional, "certification"},
        {MatterCertificationTypeProduction, "production"}};
    for(const Case& c : cases) {
        // Called directly on the test thread. Each type is written as its name: dev,
        // certification, production.
        EXPECT_EQ(matter_set_certification_config(matter, c.type), MatterStatusOk);
        EXPECT_EQ(card.read(MATTER_CD_SELECTION_PATH), c.text);
    }
    // None is refused, and the file keeps the last name written.
    EXPECT_EQ(matter_set_certification_config(matter, MatterCertificationTypeNone), MatterStatusBadConfig);
    EXPECT_EQ(card.read(MATTER_CD_SELECTION_PATH), "production");
    // The running configuration stays as it was loaded.
    EXPECT_EQ(certification().wanted, MatterCertificationTypeNone);
}

} // namespace
