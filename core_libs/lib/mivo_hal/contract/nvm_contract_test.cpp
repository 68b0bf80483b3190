// Contract of the persistent registers (mivo_hal_nvm.h), written against the seam
// only so that every backend runs it: erased defaults, each register on its own,
// and everything surviving a reboot.
#include <gtest/gtest.h>

#include <string>

#include "mivo_hal/contract/nvm_contract.h"
#include "mivo_hal/mivo_hal_nvm.h"

namespace {

class NvmContract : public testing::Test {
protected:
    void SetUp() override {
        nvm_contract_erase();
    }
    void TearDown() override {
        nvm_contract_erase();
    }
};

struct Registers {
    MivoHalNvmBootMode boot_mode;
    bool debug;
    bool shipping_flag;
    std::string crash; // "<none>" for no message
};

Registers read_registers() {
    const char* crash = mivo_hal_nvm_get_crash_message();
    return {mivo_hal_nvm_get_boot_mode(), mivo_hal_nvm_is_debug(),
        mivo_hal_nvm_get_flag(MivoHalNvmFlagRebootIntoShippingMode), crash ? crash : "<none>"};
}

void expect_registers(const Registers& expected) {
    Registers actual = read_registers();
    EXPECT_EQ(actual.boot_mode, expected.boot_mode);
    EXPECT_EQ(actual.debug, expected.debug);
    EXPECT_EQ(actual.shipping_flag, expected.shipping_flag);
    EXPECT_EQ(actual.crash, expected.crash);
}

TEST_F(NvmContract, ErasedRegistersHoldTheirDefaults) {
    const Registers defaults = {MivoHalNvmBootModeNormal, false, false, "<none>"};
    expect_registers(defaults);
    nvm_contract_reboot();
    expect_registers(defaults);
}

TEST_F(NvmContract, EachRegisterChangesAloneAndSurvivesAReboot) {
    // Regression guard for registers sharing storage: a write to one must leave the
    // others as they were, before and after the reboot.
    struct Case {
        const char* what;
        void (*apply)();
        Registers expected;
    };
    const Case cases[] = {
        {"update boot mode", [] { mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeUpdate); },
            {MivoHalNvmBootModeUpdate, false, false, "<none>"}},
        {"debug on", [] { mivo_hal_nvm_set_debug(true); }, {MivoHalNvmBootModeUpdate, true, false, "<none>"}},
        {"shipping flag", [] { mivo_hal_nvm_set_flag(MivoHalNvmFlagRebootIntoShippingMode, true); },
            {MivoHalNvmBootModeUpdate, true, true, "<none>"}},
        {"normal boot mode", [] { mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeNormal); },
            {MivoHalNvmBootModeNormal, true, true, "<none>"}},
        {"debug off", [] { mivo_hal_nvm_set_debug(false); }, {MivoHalNvmBootModeNormal, false, true, "<none>"}},
        {"flag cleared", [] { mivo_hal_nvm_set_flag(MivoHalNvmFlagRebootIntoShippingMode, false); },
            {MivoHalNvmBootModeNormal, false, false, "<none>"}},
        {"flag cleared twice", [] { mivo_hal_nvm_set_flag(MivoHalNvmFlagRebootIntoShippingMode, false); },
            {MivoHalNvmBootModeNormal, false, false, "<none>"}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.apply();
        expect_registers(c.expected);
        nvm_contract_reboot();
        expect_registers(c.expected);
    }
}

TEST_F(NvmContract, CrashMessageRoundTripsAndClears) {
    // A crash report as the crash path writes it: several lines, tabs, a hex address.
    const std::string report = "\r\n\tcheck failed\r\n\tthread: Storage\r\n\t    pc: 0x0801a2c4\r\n";
    mivo_hal_nvm_set_debug(true);
    mivo_hal_nvm_set_crash_message(report.c_str());
    expect_registers({MivoHalNvmBootModeNormal, true, false, report});
    nvm_contract_reboot();
    expect_registers({MivoHalNvmBootModeNormal, true, false, report});

    // A newer crash replaces the older one whole, even when shorter.
    mivo_hal_nvm_set_crash_message("out of memory");
    nvm_contract_reboot();
    expect_registers({MivoHalNvmBootModeNormal, true, false, "out of memory"});

    mivo_hal_nvm_set_crash_message(nullptr);
    EXPECT_EQ(mivo_hal_nvm_get_crash_message(), nullptr);
    nvm_contract_reboot();
    expect_registers({MivoHalNvmBootModeNormal, true, false, "<none>"});
}

} // namespace
