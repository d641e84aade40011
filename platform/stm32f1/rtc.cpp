// Real-time clock on the chip: prescaler for the tick and the signal on the
// tamper pin; the backup data registers of the same domain.
#include "registers.h"

RTC_TypeDef* const RTC = &periph_rtc;

namespace {

// RTC_CRL.
constexpr uint32_t kCrlSecondFlag = 1U << 0;
constexpr uint32_t kCrlAlarmFlag = 1U << 1;
constexpr uint32_t kCrlOverflowFlag = 1U << 2;
constexpr uint32_t kCrlConfigMode = 1U << 4;
constexpr uint32_t kCrlWriteDone = 1U << 5;  // RTOFF: the last write has reached the RTC

// BKP_RTCCR and BKP_CR.
constexpr uint32_t kRtccrCalibOut = 1U << 7;
constexpr uint32_t kRtccrAlarmSecondOut = 1U << 8;
constexpr uint32_t kRtccrSecondNotAlarm = 1U << 9;
constexpr uint32_t kRtccrOutputMask = kRtccrCalibOut | kRtccrAlarmSecondOut | kRtccrSecondNotAlarm;
constexpr uint32_t kBkpCrTamperEnable = 1U << 0;

// RCC_BDCR clock selection of the RTC.
constexpr uint32_t kBdcrRtcSelShift = 8;
constexpr uint32_t kBdcrRtcSelMask = 3U << kBdcrRtcSelShift;

static_assert(sizeof(BkpRegs::DR) / sizeof(Reg) == PLATFORM_BKP_REGISTERS);

constexpr uint32_t kMaxPrescaler = 0xFFFFFU;
constexpr uint32_t kWriteTimeoutMs = 1000U;

// Frequency of the RTC clock as selected; 0 when none is.
uint32_t rtcClockHz() {
    switch ((periph_rcc.BDCR & kBdcrRtcSelMask) >> kBdcrRtcSelShift) {
        case RCC_RTCCLKSOURCE_LSE:
            return 32768U;
        case RCC_RTCCLKSOURCE_LSI:
            return 40000U;  // nominal; the oscillator varies from part to part
        case RCC_RTCCLKSOURCE_HSE_DIV128:
            return 8000000U / 128U;
        default:
            return 0U;
    }
}

uint32_t outputBits(uint32_t source) {
    switch (source) {
        case RTC_OUTPUTSOURCE_CALIBCLOCK:
            return kRtccrCalibOut;
        case RTC_OUTPUTSOURCE_ALARM:
            return kRtccrAlarmSecondOut;
        case RTC_OUTPUTSOURCE_SECOND:
            return kRtccrAlarmSecondOut | kRtccrSecondNotAlarm;
        default:
            return 0U;
    }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* h) {
    if (h == nullptr || h->Instance != RTC || h->Init.OutPut > RTC_OUTPUTSOURCE_SECOND ||
        (h->Init.AsynchPrediv != RTC_AUTO_1_SECOND && h->Init.AsynchPrediv > kMaxPrescaler)) {
        return HAL_ERROR;
    }
    HAL_RTC_MspInit(h);

    uint32_t prescaler = h->Init.AsynchPrediv;
    if (prescaler == RTC_AUTO_1_SECOND) {
        const uint32_t hz = rtcClockHz();
        if (hz == 0U) {
            return HAL_ERROR;  // no RTC clock selected
        }
        prescaler = hz - 1U;
    }

    // The tamper pin carries the output only with the tamper input off.
    const uint32_t out = outputBits(h->Init.OutPut);
    if (out != 0U) {
        periph_bkp.CR = periph_bkp.CR & ~kBkpCrTamperEnable;
    }
    periph_bkp.RTCCR = (periph_bkp.RTCCR & ~kRtccrOutputMask) | out;

    // The RTC takes writes only in configuration mode, and each write to its
    // registers only once the previous one is through.
    if (Stm32WaitFlag(periph_rtc.CRL, kCrlWriteDone, kCrlWriteDone, kWriteTimeoutMs) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    periph_rtc.CRL =
        (periph_rtc.CRL | kCrlConfigMode) & ~(kCrlSecondFlag | kCrlAlarmFlag | kCrlOverflowFlag);
    periph_rtc.PRLH = (prescaler >> 16) & 0xFU;
    periph_rtc.PRLL = prescaler & 0xFFFFU;
    periph_rtc.CRL = periph_rtc.CRL & ~kCrlConfigMode;
    return Stm32WaitFlag(periph_rtc.CRL, kCrlWriteDone, kCrlWriteDone, kWriteTimeoutMs);
}

__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef* h) {
    (void)h;
}

// Reads need the interface clock alone; writes the power interface and
// DBP as well.
HAL_StatusTypeDef PLATFORM_BKP_Write(uint32_t index, uint16_t value) {
    if (index == 0U || index > PLATFORM_BKP_REGISTERS) {
        return HAL_ERROR;
    }
    PLATFORM_ClockGate(RCC_GATE_BKP, 1U);
    const HAL_StatusTypeDef st = Stm32EnableBackupAccess();
    if (st != HAL_OK) {
        return st;
    }
    Reg& reg = periph_bkp.DR[index - 1U];
    reg = value;
    return (reg & 0xFFFFU) == value ? HAL_OK : HAL_ERROR;
}

uint16_t PLATFORM_BKP_Read(uint32_t index) {
    if (index == 0U || index > PLATFORM_BKP_REGISTERS) {
        return 0U;
    }
    PLATFORM_ClockGate(RCC_GATE_BKP, 1U);
    return static_cast<uint16_t>(periph_bkp.DR[index - 1U] & 0xFFFFU);
}

}  // extern "C"
