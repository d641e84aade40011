#include "tim.h"

TIM_HandleTypeDef htim1;
TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim3;
TIM_HandleTypeDef htim4;

namespace {

void BaseInit(TIM_HandleTypeDef* h, TIM_TypeDef* instance, uint32_t prescaler, uint32_t period) {
    h->Instance = instance;
    h->Init.Prescaler = prescaler;
    h->Init.CounterMode = TIM_COUNTERMODE_UP;
    h->Init.Period = period;
    h->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    h->Init.RepetitionCounter = 0;
    h->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_Base_Init(h) != HAL_OK) {
        Error_Handler();
    }
}

void InternalClock(TIM_HandleTypeDef* h) {
    TIM_ClockConfigTypeDef clock = {};
    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    if (HAL_TIM_ConfigClockSource(h, &clock) != HAL_OK) {
        Error_Handler();
    }
}

void TriggerOutput(TIM_HandleTypeDef* h, uint32_t trigger) {
    TIM_MasterConfigTypeDef master = {};
    master.MasterOutputTrigger = trigger;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(h, &master) != HAL_OK) {
        Error_Handler();
    }
}

}  // namespace

// Step timer: 1 MHz, channel 1 toggles MS_STEP on every compare match.
void MX_TIM1_Init(void) {
    BaseInit(&htim1, TIM1, 71, 65535);
    InternalClock(&htim1);
    if (HAL_TIM_OC_Init(&htim1) != HAL_OK) {
        Error_Handler();
    }
    TriggerOutput(&htim1, TIM_TRGO_UPDATE);

    TIM_OC_InitTypeDef oc = {};
    oc.OCMode = TIM_OCMODE_TOGGLE;
    oc.Pulse = 65535;  // compare and reload equal, as the step path keeps them
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCNPolarity = TIM_OCNPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    oc.OCIdleState = TIM_OCIDLESTATE_RESET;
    oc.OCNIdleState = TIM_OCNIDLESTATE_RESET;
    if (HAL_TIM_OC_ConfigChannel(&htim1, &oc, TIM_CHANNEL_1) != HAL_OK) {
        Error_Handler();
    }

    TIM_BreakDeadTimeConfigTypeDef bdt = {};
    bdt.OffStateRunMode = TIM_OSSR_DISABLE;
    bdt.OffStateIDLEMode = TIM_OSSI_DISABLE;
    bdt.LockLevel = TIM_LOCKLEVEL_OFF;
    bdt.DeadTime = 0;
    bdt.BreakState = TIM_BREAK_DISABLE;
    bdt.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
    bdt.AutomaticOutput = TIM_AUTOMATICOUTPUT_DISABLE;
    if (HAL_TIMEx_ConfigBreakDeadTime(&htim1, &bdt) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_MspPostInit(&htim1);
}

// Slave counter gated by TIM1's trigger output; configured, never started.
void MX_TIM2_Init(void) {
    BaseInit(&htim2, TIM2, 0, 65535);
    TIM_SlaveConfigTypeDef slave = {};
    slave.SlaveMode = TIM_SLAVEMODE_GATED;
    slave.InputTrigger = TIM_TS_ITR0;
    if (HAL_TIM_SlaveConfigSynchro(&htim2, &slave) != HAL_OK) {
        Error_Handler();
    }
    TriggerOutput(&htim2, TIM_TRGO_RESET);
}

// Fan PWM: 10 kHz count, a 1 s period, output high for the first compare-value counts.
void MX_TIM3_Init(void) {
    BaseInit(&htim3, TIM3, 7199, 9999);
    InternalClock(&htim3);
    if (HAL_TIM_PWM_Init(&htim3) != HAL_OK) {
        Error_Handler();
    }
    TriggerOutput(&htim3, TIM_TRGO_RESET);

    TIM_OC_InitTypeDef oc = {};
    oc.OCMode = TIM_OCMODE_PWM1;
    oc.Pulse = 0;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    if (HAL_TIM_PWM_ConfigChannel(&htim3, &oc, TIM_CHANNEL_1) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_MspPostInit(&htim3);
}

// Millisecond task timer: 1 MHz count, an update every 1000 counts.
void MX_TIM4_Init(void) {
    BaseInit(&htim4, TIM4, 71, 999);
    InternalClock(&htim4);
    TriggerOutput(&htim4, TIM_TRGO_OC1);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM1) {
        __HAL_RCC_TIM1_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM1_CC_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM1_CC_IRQn);
    } else if (htim->Instance == TIM2) {
        __HAL_RCC_TIM2_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM2_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM2_IRQn);
    } else if (htim->Instance == TIM3) {
        __HAL_RCC_TIM3_CLK_ENABLE();
    } else if (htim->Instance == TIM4) {
        __HAL_RCC_TIM4_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM4_IRQn);
    }
}

// Timer output pins: PA8 for the step output, PA6 for the fan.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    GPIO_InitTypeDef init = {};
    if (htim->Instance == TIM1) {
        init.Pin = MS_STEP_Pin;
        init.Mode = GPIO_MODE_AF_PP;
        init.Speed = GPIO_SPEED_FREQ_HIGH;
        HAL_GPIO_Init(MS_STEP_GPIO_Port, &init);
    } else if (htim->Instance == TIM3) {
        init.Pin = FAN_Pin;
        init.Mode = GPIO_MODE_AF_PP;
        init.Speed = GPIO_SPEED_FREQ_LOW;
        HAL_GPIO_Init(FAN_GPIO_Port, &init);
    }
}
