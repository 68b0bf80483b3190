// The Matter service over the real intercom and the co-processor simulator: the
// bytes on the wire as the other side reads them, the controller's switch, pairing
// and the simulator's faults. Real time, every wait bounded by a poll deadline;
// the time-outs themselves are covered on the test clock in matter_test.cpp.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intercom/intercom_test_link.h"
#include "matter/matter_internal.h"
#include "matter/matter_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/test_card.h"

namespace {

// Given to both the simulator and the intercom as the githash.
const char* const kHash = "m4773r00";
const std::string kProductionCd = "/ext/apps_assets/matter/cd-production.der";

// Returns a repeatable byte pattern of the given size. Each byte is 0x11 plus 13 for each
// position, wrapping within a char.
std::string declaration(size_t size) {
    std::string out(size, '\0');
    for(size_t i = 0; i < size; i++) out[i] = (char)(0x11 + i * 13);
    return out;
}

// Lower-case hex, two digits per byte, in the form the simulator reports the declaration.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(unsigned char c : bytes) out += {digits[c >> 4], digits[c & 0xF]};
    return out;
}

class MatterSimTest : public testing::Test {
protected:
    // The steps run in order. The declaration is on the card before the service starts, and the
    // simulator runs before the intercom. The intercom record exists before the link is allocated.
    // SetUp returns only once the simulator reports the backend ready.
    void SetUp() override {
        card.write(kProductionCd, declaration(300));
        char pattern[] = "/tmp/matter_sim_test_XXXXXX";
        dir = mkdtemp(pattern);
        coproc::SimOptions options;
        options.state_dir = dir;
        options.githash = kHash;
        options.boot_ms = 5;
        options.frame_log = false;
        sim = std::make_unique<coproc::Simulator>(options);
        ASSERT_TRUE(sim->start());
        intercom_thread = mivo_thread_alloc_ex("IntercomSrv", 4096, run_intercom, this);
        mivo_thread_start(intercom_thread);
        while(intercom.load() == nullptr) usleep(100);
        mivo_record_create(RECORD_INTERCOM, intercom.load());
        link = intercom_link_alloc();
        matter_thread = mivo_thread_alloc_ex("MatterSrv", 8192, run_matter, this);
        mivo_thread_start(matter_thread);
        while(matter.load() == nullptr) usleep(100);
        wait_for([&] { return sim_matter()["backend_ready"] == 1; });
    }

    // Stops the service loop first, then frees the link and destroys the record before the
    // intercom is stopped.
    void TearDown() override {
        if(matter.load()) matter_stop(matter);
        intercom_link_free(link);
        EXPECT_TRUE(mivo_record_destroy(RECORD_INTERCOM));
        intercom_stop(intercom);
        mivo_thread_join(intercom_thread);
        mivo_thread_free(intercom_thread);
        // The channel stays open until the intercom ends: its receive callback may
        // run with the service as its context until then, so the service thread
        // frees it only now.
        intercom_ended = true;
        if(matter_thread) {
            mivo_thread_join(matter_thread);
            mivo_thread_free(matter_thread);
        }
        // The simulator and its state directory go last, after both threads have ended.
        sim->stop();
        std::string command = "rm -rf " + dir;
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Publishes the intercom through an atomic so SetUp can poll for it, then runs it on this
    // thread until intercom_stop.
    static int32_t run_intercom(void* context) {
        auto* self = (MatterSimTest*)context;
        Intercom* created = intercom_sim::alloc_intercom(self->dir, kHash);
        self->intercom = created;
        intercom_run(created);
        intercom_free(created);
        return 0;
    }

    // After matter_run returns, the thread waits for intercom_ended before it unsubscribes and
    // frees the service.
    static int32_t run_matter(void* context) {
        auto* self = (MatterSimTest*)context;
        MatterConfig config = {};
        config.link = self->link;
        Matter* created = matter_alloc(&config);
        MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(matter_get_pubsub(created), on_event, self);
        self->matter = created;
        matter_run(created);
        while(!self->intercom_ended.load()) usleep(100);
        mivo_pubsub_unsubscribe(matter_get_pubsub(created), subscription);
        matter_free(created);
        return 0;
    }

    // Called from the service's pubsub. The mutex guards events against take_events on the test
    // thread.
    static void on_event(const void* message, void* context) {
        auto* self = (MatterSimTest*)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(*(const MatterEvent*)message);
    }

    // Real time, bounded: liveness only.
    template <typename Done> void wait_for(Done done) {
        // Polls at most 50,000 times, 100 µs apart, so about five seconds, then checks once more
        // and fails the test if the condition is still false.
        for(int i = 0; i < 50'000 && !done(); i++) usleep(100);
        ASSERT_TRUE(done());
    }

    // One control request; the reply's "matter" fields as numbers (texts as 0).
    std::string control(const std::string& request) {
        return sim->control(request);
    }
    // Bools become 1 or 0, and other values their valuedouble. A missing "matter" object gives an
    // empty map, and a missing key reads as 0 through operator[].
    std::map<std::string, double> sim_matter() {
        std::map<std::string, double> out;
        cJSON* reply = cJSON_Parse(control(R"({"cmd":"status"})").c_str());
        const cJSON* matter_status = cJSON_GetObjectItemCaseSensitive(reply, "matter");
        for(const cJSON* item = matter_status ? matter_status->child : nullptr; item; item = item->next) {
            out[item->string] = cJSON_IsBool(item) ? (cJSON_IsTrue(item) ? 1 : 0) : item->valuedouble;
        }
        cJSON_Delete(reply);
        return out;
    }
    // Looks for the key at the top of the reply first, then inside its "matter" object. If neither
    // holds a string, the result is "".
    std::string sim_text(const char* key) {
        cJSON* reply = cJSON_Parse(control(R"({"cmd":"matter"})").c_str());
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(reply, key);
        std::string text = cJSON_IsString(item) ? item->valuestring : "";
        if(!cJSON_IsString(item)) {
            const cJSON* status = cJSON_GetObjectItemCaseSensitive(reply, "matter");
            const cJSON* inner = cJSON_GetObjectItemCaseSensitive(status, key);
            if(cJSON_IsString(inner)) text = inner->valuestring;
        }
        cJSON_Delete(reply);
        return text;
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

    // Swaps the events out under the lock, so each call returns only what came since the previous
    // one.
    std::vector<MatterEvent> take_events() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<MatterEvent> out;
        out.swap(events);
        return out;
    }

    test::TestCard card;
    std::string dir;
    std::unique_ptr<coproc::Simulator> sim;
    MivoThread* intercom_thread = nullptr;
    std::atomic<Intercom*> intercom{nullptr};
    IntercomLink* link = nullptr;
    MivoThread* matter_thread = nullptr;
    std::atomic<Matter*> matter{nullptr};
    std::atomic<bool> intercom_ended{false};
    std::mutex mutex;
    std::vector<MatterEvent> events;
};

TEST_F(MatterSimTest, TheCoprocessorReadsTheIdentityAndTheDeclarationAsSent) {
    EXPECT_EQ(sim_text("declaration"), hex(declaration(300)));
    EXPECT_EQ(sim_matter()["declaration_length"], 300);
    // The fixture leaves hardware_version at 0, so the co-processor sees the default identity.
    EXPECT_EQ(sim_matter()["hardware_version"], (double)MATTER_DEFAULT_HW_VERSION);
    EXPECT_EQ(sim_text("hardware_code"), MATTER_DEFAULT_HW_CODE);
    // The start-up mode's state (off by default) is the first report.
    wait_cell(MatterSwitchStateOff);
}

TEST_F(MatterSimTest, SwitchFollowsTheDeviceAndTheController) {
    wait_cell(MatterSwitchStateOff);
    EXPECT_EQ(call([&] { return matter_set_switch_state(matter, MatterSwitchStateOn); }), MatterStatusOk);
    // Applied on the other side and echoed back into the cell.
    wait_cell(MatterSwitchStateOn);
    EXPECT_EQ(sim_matter()["switch"], (double)MatterSwitchStateOn);
    // Changes made on the controller's side reach the cell only as reports. Each burst of five
    // ends at the state it names.
    control(R"({"cmd":"matter_switch","state":"toggle"})");
    wait_cell(MatterSwitchStateOff);
    control(R"({"cmd":"matter_switch","state":"on","burst":5})");
    wait_cell(MatterSwitchStateOn);
    control(R"({"cmd":"matter_switch","state":"off","burst":5})");
    wait_cell(MatterSwitchStateOff);
    EXPECT_EQ(
        call([&] { return matter_set_switch_startup_mode(matter, MatterSwitchStartupModeLast); }), MatterStatusOk);
    wait_for([&] { return sim_matter()["startup_mode"] == (double)MatterSwitchStartupModeLast; });
}

// The cases run in order against one simulator whose state carries over. After the first case the
// fabric count stays at 1.
TEST_F(MatterSimTest, CommissioningPairsAndCountsFabrics) {
    struct Case {
        const char* config;
        MatterStatus status;
        std::vector<MatterCommissioningStatus> statuses;
        uint32_t fabrics;
    } cases[] = {
        {R"({"cmd":"matter_config","commission":"complete"})", MatterStatusOk,
            {MatterCommissioningStatusStarted, MatterCommissioningStatusComplete}, 1},
        {R"({"cmd":"matter_config","commission":"failed"})", MatterStatusOk,
            {MatterCommissioningStatusStarted, MatterCommissioningStatusFailed}, 1},
        {R"({"cmd":"matter_config","provisioned":false})", MatterStatusUnprovisioned, {}, 1},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.config);
        control(c.config);
        MatterCommissioningInfo info = {};
        EXPECT_EQ(call([&] { return matter_enable_commissioning(matter, &info); }), c.status);
        // Even the unprovisioned answer fills the codes and the window.
        EXPECT_STRNE(info.qr_code, "");
        EXPECT_STRNE(info.manual_code, "");
        EXPECT_EQ(info.window_duration_s, MATTER_COMMISSIONING_WINDOW_S);
        wait_for([&] { return fabrics().count == c.fabrics; });
        std::vector<MatterCommissioningStatus> seen;
        for(const MatterEvent& event : take_events()) {
            if(event.type == MatterEventTypeCommissioning) seen.push_back(event.commissioning.status);
        }
        EXPECT_EQ(seen, c.statuses);
        if(!c.statuses.empty()) {
            EXPECT_EQ(fabrics().last_status, c.statuses.back());
        }
    }
    // The factory reset clears the fabrics on the other side.
    EXPECT_EQ(call([&] { return matter_factory_reset_ex(matter, MatterFactoryResetNoReboot); }), MatterStatusOk);
    // The reset is sent without a reboot, so the test process keeps running. The simulator then
    // counts exactly one reset.
    wait_for([&] { return fabrics().count == 0; });
    EXPECT_EQ(sim_matter()["resets"], 1);
}

TEST_F(MatterSimTest, FramesOfTheWrongSizeAreDroppedAndLateAnswersStillCount) {
    wait_cell(MatterSwitchStateOff);
    {
        test::LogCapture log;
        // Frames one byte short of MATTER_FRAME_SIZE make the service drop the report, so the cell
        // stays Off.
        control(R"({"cmd":"matter_config","frame_size":537})");
        control(R"({"cmd":"matter_switch","state":"on"})");
        EXPECT_NE(log.wait_for("Dropping frame").find("Dropping frame"), std::string::npos);
        EXPECT_EQ(cell(), MatterSwitchStateOff);
    }
    // Frames are full-size again but answered 300 ms late, well inside the 5000 ms response time.
    // The call still succeeds, and the later reports apply in order, ending On.
    control(R"({"cmd":"matter_config","frame_size":538,"delay_ms":300})");
    MatterCommissioningInfo info = {};
    EXPECT_EQ(call([&] { return matter_enable_commissioning(matter, &info); }), MatterStatusOk);
    control(R"({"cmd":"matter_switch","state":"off"})");
    control(R"({"cmd":"matter_switch","state":"on"})");
    wait_cell(MatterSwitchStateOn);
}

} // namespace
