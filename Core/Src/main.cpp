// Application core: start-up, the super-loop and its 100 ms and 1 s tasks,
// the register file, and the records the application owns.
#include "main.h"

#include "adc.h"
#include "can.h"
#include "dma.h"
#include "fan.h"
#include "gpio.h"
#include "motor.h"
#include "rgf.h"
#include "rtc.h"
#include "spi.h"
#include "tim.h"
#include "usart.h"

float rgf[RGF_SIZE];

LED_ZYP_Dev LED_ZYP_t_1 = {
    .ledBlinkStep = 0,
    .ledBlinkType = 32,
    .ioSet = SysLed_1_IO_SET,
    .longSteps = 20,
    .lock = __ZYP_UNLOCKED,
};

HW_TIMER_ZYP_Dev HW_TIMER_ZYP_Dev_4 = {
    .msN = 0,
    .ms10 = 0,
    .ms100 = 0,
    .s1 = 0,
    .s2 = 0,
    .s10 = 0,
    .ms1_f = 0,
    .ms10_f = 0,
    .ms100_f = 0,
    .s1_f = 0,
    .s2_f = 0,
    .s10_f = 0,
    .timerInitFlag = 0,
    .timerInit = TimerInit_4,
    .timerLoopProcess_User = TimerLoopProcess_User_4,
    .lock = __ZYP_UNLOCKED,
};

void MainBoot(void) {
    NodeImage_Start();
    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_DMA_Init();
    MX_TIM4_Init();
    MX_SPI1_Init();
    MX_TIM2_Init();
    MX_TIM1_Init();
    MX_USART2_UART_Init();
    MX_ADC1_Init();
    MX_CAN_Init();
    MX_TIM3_Init();
    MX_RTC_Init();

    MainInit();
}

void MainLoopPass(void) {
    UartReceiveProcess(&HW_UART_ZYP_Dev_1);
    UserTimerLoopProcess(&HW_TIMER_ZYP_Dev_4);
}

void MainInit(void) {
    LED_ZYP_t_1.ledBlinkType = 2;

    RGF_SYS_ADDR = static_cast<float>(ADDR_KEY_Scan());
    RGF_SYS_GROUP_ID = 0.0f;
    // The Modbus slave keeps this address until the next reset; the CAN node
    // follows later changes.
    MODBUS_S_LOW_ZYP_Dev_1.addr = RGF_ToU8(RGF_SYS_ADDR);
    CAN_ZYP_Dev_1.addr = RGF_ToU8(RGF_SYS_ADDR);
    CAN_ZYP_Dev_1.groupId = 0;

    CAN_1_InitConfigStart();  // the node runs on without CAN if it fails
    FAN_Init();
    MSSTC_1_Init();
    // The Modbus registers mirror the start values before the line is served.
    UpdateMbRegsFromFloat(rgf, &MODBUS_S_LOW_ZYP_Dev_1);

    LED_ZYP_t_1.ledBlinkType = 32;
}

// Address switch: a closed switch pulls its input low and sets its bit.
uint8_t ADDR_KEY_Scan(void) {
    uint8_t addr = 0;
    if (KEY_Filter(SEL_A_GPIO_Port, SEL_A_Pin) == 0U) {
        addr += 1U;
    }
    if (KEY_Filter(SEL_B_GPIO_Port, SEL_B_Pin) == 0U) {
        addr += 2U;
    }
    if (KEY_Filter(SEL_C_GPIO_Port, SEL_C_Pin) == 0U) {
        addr += 4U;
    }
    if (KEY_Filter(SEL_D_GPIO_Port, SEL_D_Pin) == 0U) {
        addr += 8U;
    }
    return addr;
}

// Two of three reads decide the level, so one disturbed read does not count.
uint8_t KEY_Filter(GPIO_TypeDef* port, uint16_t pin) {
    uint8_t high = 0;
    for (int i = 0; i < 3; ++i) {
        if (HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET) {
            ++high;
        }
    }
    return high >= 2U ? 1U : 0U;
}

void TimerLoopProcess_User_4(void) {
    HW_TIMER_ZYP_Dev* const t = &HW_TIMER_ZYP_Dev_4;

    if (t->ms1_f == 1U) {
        t->ms1_f = 0;
        MT6816_1_TrackCycle();
        Uart_1_OverlongCheck();
    }

    if (t->ms100_f == 1U) {
        t->ms100_f = 0;
        SysLedBlink(&LED_ZYP_t_1);
        UpdateMbRegsFromFloat(rgf, &MODBUS_S_LOW_ZYP_Dev_1);
        CAN_1_UpdateFilter(RGF_ToU8(RGF_SYS_ADDR), RGF_ToU8(RGF_SYS_GROUP_ID));
        MSSTC_1_Cycle();
        NodeImage_Cycle();
    }

    if (t->s1_f == 1U) {
        t->s1_f = 0;
        MCU_CoreAdcGet();
        BoardTempGet();
        RGF_SYS_TIME = static_cast<float>(t->msN / 1000U);
        FAN_ControlCycle();
        // Modbus read request: slave 1, function 3, register 0x201A, two
        // registers, CRC low byte first.
        uint8_t send[8] = {0x01, 0x03, 0x20, 0x1A, 0x00, 0x02, 0xEE, 0x0C};
        MODBUS1_UART(send, 8);
    }
}

void TimerInit_4(void) {
    HAL_TIM_Base_Start_IT(&htim4);
}

// Every millisecond, from the tick timer's interrupt.
void Tick_1ms(void) {
    UserTimerLoop_Cycle1ms(&HW_TIMER_ZYP_Dev_4);
    MSSTC_1_CommandTick();
}

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim == &htim4) {
        Tick_1ms();
    }
}

void SysLed_1_IO_SET(uint8_t level) {
    HAL_GPIO_WritePin(SYSLED_GPIO_Port, SYSLED_Pin, level != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

// HSE 8 MHz through the PLL (x9) to 72 MHz; APB1 at 36 MHz, APB2 at 72 MHz;
// RTC from the LSI, ADC at 12 MHz.
void SystemClock_Config(void) {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.HSIState = RCC_HSI_ON;
    osc.LSIState = RCC_LSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        Error_Handler();
    }

    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2) != HAL_OK) {
        Error_Handler();
    }

    RCC_PeriphCLKInitTypeDef periph = {};
    periph.PeriphClockSelection = RCC_PERIPHCLK_RTC | RCC_PERIPHCLK_ADC;
    periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSI;
    periph.AdcClockSelection = RCC_ADCPCLK2_DIV6;
    if (HAL_RCCEx_PeriphCLKConfig(&periph) != HAL_OK) {
        Error_Handler();
    }
}

// Interrupts off, then stop for good.
void Error_Handler(void) {
    __disable_irq();
    PLATFORM_Halt("Error_Handler");
}
