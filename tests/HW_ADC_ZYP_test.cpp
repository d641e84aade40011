// ADC_Get on the simulated ADC: channel selection for every call, the
// conversion time, the time-out, and a refused channel.
#include <gtest/gtest.h>

#include <vector>

#include "HW_ADC_ZYP.h"
#include "main.h"
#include "mcu.h"

namespace {

struct AdcFixture : ::testing::Test {
    void SetUp() override {
        // The board's clocks by its own start-up steps: ADC clock 12 MHz.
        vsim::Mcu& m = vsim::resetMcu();
        HAL_Init();
        SystemClock_Config();
        ASSERT_EQ(m.adcclk, 12000000u);
        h.Instance = ADC1;
        h.Init.DataAlign = ADC_DATAALIGN_RIGHT;
        h.Init.ScanConvMode = ADC_SCAN_DISABLE;
        h.Init.ContinuousConvMode = DISABLE;
        h.Init.NbrOfConversion = 1;
        h.Init.ExternalTrigConv = ADC_SOFTWARE_START;
        ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK);
        // Each channel reads its own number times 100, plus the conversions so far.
        m.adc1.sample = [this](uint32_t ch) {
            sampled.push_back(ch);
            return static_cast<uint16_t>(ch * 100U + sampled.size());
        };
    }
    ADC_HandleTypeDef h = {};
    std::vector<uint32_t> sampled;
};

TEST_F(AdcFixture, EachCallSelectsItsChannelAndConvertsOnce) {
    vsim::Mcu& m = vsim::mcu();
    EXPECT_EQ(ADC_Get(&h, ADC_CHANNEL_VREFINT), 1701);
    EXPECT_EQ(m.adc1.sampleHalfCycles, ADC_SAMPLETIME_239CYCLES_5);
    const vsim::Time t = m.now();
    EXPECT_EQ(ADC_Get(&h, ADC_CHANNEL_VREFINT), 1702);
    // 239.5 + 12.5 cycles at 12 MHz: 21 us a conversion.
    EXPECT_EQ(m.now() - t, 21000u);
    EXPECT_EQ(ADC_Get(&h, ADC_CHANNEL_TEMPSENSOR), 1603);
    EXPECT_EQ(ADC_Get(&h, 0), 1604) << "channel 0 keeps the channel selected before";
    EXPECT_EQ(sampled, (std::vector<uint32_t>{17, 17, 16, 16}));
}

TEST_F(AdcFixture, AConversionThatNeverEndsGivesZeroAfterOneSecond) {
    vsim::Mcu& m = vsim::mcu();
    m.adc1.stuck = true;
    const vsim::Time t = m.now();
    EXPECT_EQ(ADC_Get(&h, ADC_CHANNEL_9), 0);
    // 1000 ticks of the millisecond, the first of them already begun.
    EXPECT_GT(m.now() - t, 999000000u);
    EXPECT_LE(m.now() - t, 1000000000u);
    m.adc1.stuck = false;
    EXPECT_EQ(ADC_Get(&h, ADC_CHANNEL_9), 901);
}

TEST_F(AdcFixture, ARefusedChannelStopsTheNode) {
    vsim::mcu().onHalt = nullptr;
    EXPECT_EXIT(ADC_Get(&h, 18), ::testing::ExitedWithCode(3), "node halted in Error_Handler");
}

}  // namespace
