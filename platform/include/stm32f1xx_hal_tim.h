// Timers: time base, output compare, PWM, slave mode, interrupts and callbacks.
#ifndef STM32F1XX_HAL_TIM_H
#define STM32F1XX_HAL_TIM_H

#include "stm32f1xx_hal_def.h"

struct TIM_TypeDef;  // one timer; its layout belongs to the backend
extern "C" {
extern TIM_TypeDef* const TIM1;
extern TIM_TypeDef* const TIM2;
extern TIM_TypeDef* const TIM3;
extern TIM_TypeDef* const TIM4;
}

#define TIM_COUNTERMODE_UP 0x00U
#define TIM_CLOCKDIVISION_DIV1 0x00U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00U
#define TIM_AUTORELOAD_PRELOAD_ENABLE 0x01U
#define TIM_CLOCKSOURCE_INTERNAL 0x00U

#define TIM_CHANNEL_1 0x00U
#define TIM_CHANNEL_2 0x04U
#define TIM_CHANNEL_3 0x08U
#define TIM_CHANNEL_4 0x0CU

// Output compare modes.
#define TIM_OCMODE_TIMING 0x00U
#define TIM_OCMODE_ACTIVE 0x01U
#define TIM_OCMODE_INACTIVE 0x02U
#define TIM_OCMODE_TOGGLE 0x03U
#define TIM_OCMODE_FORCED_INACTIVE 0x04U
#define TIM_OCMODE_FORCED_ACTIVE 0x05U
#define TIM_OCMODE_PWM1 0x06U
#define TIM_OCMODE_PWM2 0x07U

#define TIM_OCPOLARITY_HIGH 0x00U
#define TIM_OCPOLARITY_LOW 0x01U
#define TIM_OCNPOLARITY_HIGH 0x00U
#define TIM_OCFAST_DISABLE 0x00U
#define TIM_OCIDLESTATE_RESET 0x00U
#define TIM_OCNIDLESTATE_RESET 0x00U

#define TIM_TRGO_RESET 0x00U
#define TIM_TRGO_UPDATE 0x02U
#define TIM_TRGO_OC1 0x03U
#define TIM_MASTERSLAVEMODE_DISABLE 0x00U

#define TIM_SLAVEMODE_DISABLE 0x00U
#define TIM_SLAVEMODE_GATED 0x05U
#define TIM_TS_ITR0 0x00U

#define TIM_OSSR_DISABLE 0x00U
#define TIM_OSSI_DISABLE 0x00U
#define TIM_LOCKLEVEL_OFF 0x00U
#define TIM_BREAK_DISABLE 0x00U
#define TIM_BREAKPOLARITY_HIGH 0x01U
#define TIM_AUTOMATICOUTPUT_DISABLE 0x00U

// Interrupt sources and their status flags (same bit per event).
#define TIM_IT_UPDATE 0x0001U
#define TIM_IT_CC1 0x0002U
#define TIM_IT_CC2 0x0004U
#define TIM_IT_CC3 0x0008U
#define TIM_IT_CC4 0x0010U
#define TIM_FLAG_UPDATE TIM_IT_UPDATE
#define TIM_FLAG_CC1 TIM_IT_CC1
#define TIM_FLAG_CC2 TIM_IT_CC2
#define TIM_FLAG_CC3 TIM_IT_CC3
#define TIM_FLAG_CC4 TIM_IT_CC4

typedef enum {
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00U,
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01U,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02U,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04U,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08U,
} HAL_TIM_ActiveChannel;

typedef enum {
    HAL_TIM_STATE_RESET = 0x00U,
    HAL_TIM_STATE_READY = 0x01U,
    HAL_TIM_STATE_BUSY = 0x02U,
} HAL_TIM_StateTypeDef;

typedef enum {
    HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
    HAL_TIM_CHANNEL_STATE_READY = 0x01U,
    HAL_TIM_CHANNEL_STATE_BUSY = 0x02U,
} HAL_TIM_ChannelStateTypeDef;

typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    HAL_TIM_ActiveChannel Channel;
    HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

typedef struct {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

typedef struct {
    uint32_t SlaveMode;
    uint32_t InputTrigger;
    uint32_t TriggerPolarity;
    uint32_t TriggerPrescaler;
    uint32_t TriggerFilter;
} TIM_SlaveConfigTypeDef;

typedef struct {
    uint32_t OCMode;
    uint32_t Pulse;
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
    uint32_t OffStateRunMode;
    uint32_t OffStateIDLEMode;
    uint32_t LockLevel;
    uint32_t DeadTime;
    uint32_t BreakState;
    uint32_t BreakPolarity;
    uint32_t AutomaticOutput;
} TIM_BreakDeadTimeConfigTypeDef;

extern "C" {
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
HAL_StatusTypeDef HAL_TIM_SlaveConfigSynchro(TIM_HandleTypeDef* htim,
                                             TIM_SlaveConfigTypeDef* sSlaveConfig);
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                           uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(
    TIM_HandleTypeDef* htim, TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig);

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_OC_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_OC_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef* htim, uint32_t Channel);

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim);

// Low-level set-up hooks, provided by the board configuration.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);

// Register access behind the macros below.
void PLATFORM_TIM_SetCompare(TIM_TypeDef* tim, uint32_t channel, uint32_t value);
uint32_t PLATFORM_TIM_GetCompare(TIM_TypeDef* tim, uint32_t channel);
void PLATFORM_TIM_SetAutoreload(TIM_TypeDef* tim, uint32_t value);
void PLATFORM_TIM_SetCounter(TIM_TypeDef* tim, uint32_t value);
uint32_t PLATFORM_TIM_GetCounter(TIM_TypeDef* tim);
void PLATFORM_TIM_EnableIT(TIM_TypeDef* tim, uint32_t it);
void PLATFORM_TIM_DisableIT(TIM_TypeDef* tim, uint32_t it);
uint32_t PLATFORM_TIM_GetITSource(TIM_TypeDef* tim, uint32_t it);
uint32_t PLATFORM_TIM_GetFlag(TIM_TypeDef* tim, uint32_t flag);
void PLATFORM_TIM_ClearFlag(TIM_TypeDef* tim, uint32_t flag);
// Output compare mode (TIM_OCMODE_...) of a channel, changed while it runs:
// the output and its present level stay as they are until the next match.
void PLATFORM_TIM_SetOutputCompareMode(TIM_TypeDef* tim, uint32_t channel, uint32_t mode);

// For interrupt paths that count every instruction (the step compare event):
// The interrupt flags among `it` that are both raised and enabled, from one
// read of the status and one of the enable register; those returned are
// cleared (as PLATFORM_TIM_ClearFlag), the others left alone.
uint32_t PLATFORM_TIM_TakeITFlags(TIM_TypeDef* tim, uint32_t it);
// The channel's compare value and the autoreload both set to `value`, then
// the counter to 0, in that order: the same as PLATFORM_TIM_SetCompare,
// PLATFORM_TIM_SetAutoreload and PLATFORM_TIM_SetCounter one after another.
void PLATFORM_TIM_SetInterval(TIM_TypeDef* tim, uint32_t channel, uint32_t value);
}

#define __HAL_TIM_SET_COMPARE(h, ch, v) PLATFORM_TIM_SetCompare((h)->Instance, (ch), (v))
#define __HAL_TIM_GET_COMPARE(h, ch) PLATFORM_TIM_GetCompare((h)->Instance, (ch))
#define __HAL_TIM_SET_AUTORELOAD(h, v)                  \
    do {                                                \
        PLATFORM_TIM_SetAutoreload((h)->Instance, (v)); \
        (h)->Init.Period = (v);                         \
    } while (0)
#define __HAL_TIM_SET_COUNTER(h, v) PLATFORM_TIM_SetCounter((h)->Instance, (v))
#define __HAL_TIM_GET_COUNTER(h) PLATFORM_TIM_GetCounter((h)->Instance)
#define __HAL_TIM_ENABLE_IT(h, it) PLATFORM_TIM_EnableIT((h)->Instance, (it))
#define __HAL_TIM_DISABLE_IT(h, it) PLATFORM_TIM_DisableIT((h)->Instance, (it))
#define __HAL_TIM_GET_IT_SOURCE(h, it) \
    (PLATFORM_TIM_GetITSource((h)->Instance, (it)) != 0U ? SET : RESET)
#define __HAL_TIM_GET_FLAG(h, f) (PLATFORM_TIM_GetFlag((h)->Instance, (f)) != 0U ? SET : RESET)
#define __HAL_TIM_CLEAR_IT(h, it) PLATFORM_TIM_ClearFlag((h)->Instance, (it))
#define __HAL_TIM_CLEAR_FLAG(h, f) PLATFORM_TIM_ClearFlag((h)->Instance, (f))

#endif
