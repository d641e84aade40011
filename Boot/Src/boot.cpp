// The bootloader of the bootloader and application pair, at the start of
// flash. At reset it starts the application at UPDATE_APP_BASE unless the
// backup domain holds the update marker (left by the application when
// RGF_UPDATE_RST is written) or the application area holds no valid image.
// Otherwise it stays in update mode: the crystal's 8 MHz without the PLL,
// the CAN bus at 1 Mbit/s with a filter for its own update identifier (the
// address switch), the update protocol polled from the main loop, and the
// status LED flashing twice a second, a pattern of its own.
#include "boot.h"

#include <cstring>

#include "HW_RESET_ZYP.h"
#include "main.h"  // the board's pin map
#include "update.h"

namespace {

constexpr uint8_t kBootVersion = 1U;
// The backup data register that carries the update marker across a reset.
constexpr uint32_t kMarkerRegister = 1U;
constexpr uint32_t kAnswerWaitMs = 10U;
constexpr uint32_t kCanStdIdShift = 21U;
constexpr uint32_t kCanIdExtended = 1U << 2;

uint8_t ErasePage(uint32_t address) {
    return PLATFORM_FLASH_ErasePage(address) == HAL_OK ? 0U : 1U;
}
uint8_t ProgramHalfWord(uint32_t address, uint16_t value) {
    return PLATFORM_FLASH_ProgramHalfWord(address, value) == HAL_OK ? 0U : 1U;
}
uint32_t ReadWord(uint32_t address) {
    return PLATFORM_ReadWord(address);
}
uint8_t Send(uint32_t stdId, const uint8_t* data, uint8_t len) {
    uint32_t words[2] = {0U, 0U};
    const uint32_t n = len > 8U ? 8U : len;
    std::memcpy(words, data, n);
    return PLATFORM_CAN_SendStd(stdId, n, words[0], words[1]) == HAL_OK ? 0U : 1U;
}

// The record's operations are set at start-up; the session state starts
// zeroed.
UPDATE_Dev update;

CAN_HandleTypeDef hcanBoot;

// SYSCLK, AHB and both APBs from the 8 MHz crystal: CAN needs its accuracy.
void ClockFromCrystal(void) {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    osc.HSEState = RCC_HSE_ON;
    osc.PLL.PLLState = RCC_PLL_NONE;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        Error_Handler();
    }
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0) != HAL_OK) {
        Error_Handler();
    }
}

// The status LED, the address switch (pulled up; a closed switch reads low)
// and the CAN pins, remapped to PB8 (receive) and PB9 (transmit).
void Pins(void) {
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    __HAL_RCC_AFIO_CLK_ENABLE();
    GPIO_InitTypeDef init = {};
    init.Pin = SYSLED_Pin;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(SYSLED_GPIO_Port, &init);
    init = {};
    init.Pin = SEL_A_Pin | SEL_B_Pin | SEL_C_Pin | SEL_D_Pin;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOB, &init);
    init.Pin = GPIO_PIN_8;
    HAL_GPIO_Init(GPIOB, &init);
    init = {};
    init.Pin = GPIO_PIN_9;
    init.Mode = GPIO_MODE_AF_PP;
    init.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &init);
    __HAL_AFIO_REMAP_CAN1_2();
}

uint8_t Address(void) {
    uint8_t addr = 0U;
    const uint16_t pins[] = {SEL_A_Pin, SEL_B_Pin, SEL_C_Pin, SEL_D_Pin};
    for (uint32_t i = 0U; i < 4U; ++i) {
        if (HAL_GPIO_ReadPin(GPIOB, pins[i]) == GPIO_PIN_RESET) {
            addr = static_cast<uint8_t>(addr | (1U << i));
        }
    }
    return addr;
}

// 8 MHz, 8 quanta a bit (1 + 5 + 2): 1 Mbit/s, sampled at 6/8. Only the
// node's own update identifier passes, into FIFO 0.
void CanStart(uint8_t addr) {
    __HAL_RCC_CAN1_CLK_ENABLE();
    hcanBoot.Instance = CAN1;
    hcanBoot.Init.Prescaler = 1;
    hcanBoot.Init.Mode = CAN_MODE_NORMAL;
    hcanBoot.Init.SyncJumpWidth = CAN_SJW_1TQ;
    hcanBoot.Init.TimeSeg1 = CAN_BS1_5TQ;
    hcanBoot.Init.TimeSeg2 = CAN_BS2_2TQ;
    hcanBoot.Init.AutoBusOff = ENABLE;
    hcanBoot.Init.AutoRetransmission = ENABLE;
    CAN_FilterTypeDef f = {};
    f.FilterBank = 0;
    f.FilterMode = CAN_FILTERMODE_IDMASK;
    f.FilterScale = CAN_FILTERSCALE_32BIT;
    f.FilterIdHigh = ((UPDATE_ID_REQUEST + addr) << 5) & 0xFFFFU;
    f.FilterMaskIdHigh = 0xFFFF;
    f.FilterMaskIdLow = 0xFFFF;
    f.FilterFIFOAssignment = CAN_FILTER_FIFO0;
    f.FilterActivation = CAN_FILTER_ENABLE;
    if (HAL_CAN_Init(&hcanBoot) != HAL_OK || HAL_CAN_ConfigFilter(&hcanBoot, &f) != HAL_OK ||
        HAL_CAN_Start(&hcanBoot) != HAL_OK) {
        Error_Handler();
    }
}

// Two short flashes a second.
void Blink(void) {
    const uint32_t t = HAL_GetTick() % 1000U;
    const bool on = t < 100U || (t >= 200U && t < 300U);
    HAL_GPIO_WritePin(SYSLED_GPIO_Port, SYSLED_Pin, on ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

// The application starts; a jump that finds no valid vector pair returns,
// and the bootloader stays in update mode.
void StartApplication(void) {
    (void)BL_JumpToAppFull(UPDATE_APP_BASE);
}

}  // namespace

void BootStart(void) {
    HAL_Init();
    update.version = kBootVersion;
    update.erasePage = ErasePage;
    update.programHalfWord = ProgramHalfWord;
    update.readWord = ReadWord;
    update.send = Send;
    UPDATE_Init(&update);
    const bool asked = PLATFORM_BKP_Read(kMarkerRegister) == __ZYP_BL_UPDATE;
    if (!asked && UPDATE_ImageValid(&update, nullptr)) {
        StartApplication();
    }
    ClockFromCrystal();
    Pins();
    update.addr = Address();
    CanStart(update.addr);
    if (HAL_FLASH_Unlock() != HAL_OK) {
        Error_Handler();
    }
}

void BootLoopPass(void) {
    PLATFORM_CAN_Frame frame;
    if (PLATFORM_CAN_TakeFrame(CAN_RX_FIFO0, &frame) == HAL_OK &&
        (frame.id & kCanIdExtended) == 0U) {
        uint8_t bytes[8];
        std::memcpy(bytes, frame.data, sizeof bytes);
        UPDATE_Frame(&update, frame.id >> kCanStdIdShift, bytes, static_cast<uint8_t>(frame.dlc));
    }
    if (update.startRequested != 0U) {
        update.startRequested = 0U;
        (void)PLATFORM_CAN_WaitTransmitted(kAnswerWaitMs);
        (void)HAL_FLASH_Lock();
        (void)PLATFORM_BKP_Write(kMarkerRegister, 0U);
        StartApplication();
        (void)HAL_FLASH_Unlock();
    }
    Blink();
}

void Error_Handler(void) {
    __disable_irq();
    PLATFORM_Halt("Error_Handler");
}

// The millisecond tick behind HAL_GetTick (the LED pattern, the bounded
// waits). HAL_Init turns its interrupt on; without this handler the first
// tick would land in Default_Handler and park the core.
extern "C" void SysTick_Handler(void) {
    HAL_IncTick();
}
