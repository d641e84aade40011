// Register-level versions of the platform operations on the interrupt
// handler paths: what the chip backend does, against register blocks that on
// mps2-an385 live in RAM.
#include "regs.h"

namespace {

TIM_TypeDef tim[4];
GPIO_TypeDef gpio[3];
DmaRegs dma1;
USART_TypeDef usart2;
CAN_TypeDef can1;
ExtiRegs exti;

// The one reception to idle line by DMA the board runs (USART2 on channel 6).
struct RxTransfer {
    UART_HandleTypeDef* huart;
    uint16_t size;
    bool busy;
};
RxTransfer rx;

volatile uint32_t tickMs;
uint32_t tickStepMs = 1U;

}  // namespace

extern "C" {

TIM_TypeDef* const TIM1 = &tim[0];
TIM_TypeDef* const TIM2 = &tim[1];
TIM_TypeDef* const TIM3 = &tim[2];
TIM_TypeDef* const TIM4 = &tim[3];
GPIO_TypeDef* const GPIOA = &gpio[0];
GPIO_TypeDef* const GPIOB = &gpio[1];
GPIO_TypeDef* const GPIOD = &gpio[2];
DMA_Channel_TypeDef* const DMA1_Channel6 = &dma1.ch[5];
USART_TypeDef* const USART2 = &usart2;
CAN_TypeDef* const CAN1 = &can1;
DmaRegs* const DMA1_REGS = &dma1;
ExtiRegs* const EXTI_REGS = &exti;

// ---------------------------------------------------------------- core

void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}

void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}

uint32_t __get_PRIMASK(void) {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}

void HAL_IncTick(void) {
    tickMs = tickMs + tickStepMs;
}

uint32_t HAL_GetTick(void) {
    return tickMs;
}

// ---------------------------------------------------------------- GPIO, EXTI

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BSRR = static_cast<uint32_t>(GPIO_Pin) << 16U;
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((exti.PR & GPIO_Pin) != 0U) {
        exti.PR = GPIO_Pin;  // write 1 to clear
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}

// ---------------------------------------------------------------- timers

void PLATFORM_TIM_SetCompare(TIM_TypeDef* t, uint32_t channel, uint32_t value) {
    (&t->CCR1)[channel >> 2] = value;
}

uint32_t PLATFORM_TIM_GetCompare(TIM_TypeDef* t, uint32_t channel) {
    return (&t->CCR1)[channel >> 2];
}

void PLATFORM_TIM_SetAutoreload(TIM_TypeDef* t, uint32_t value) {
    t->ARR = value;
}

void PLATFORM_TIM_SetCounter(TIM_TypeDef* t, uint32_t value) {
    t->CNT = value;
}

uint32_t PLATFORM_TIM_GetCounter(TIM_TypeDef* t) {
    return t->CNT;
}

void PLATFORM_TIM_EnableIT(TIM_TypeDef* t, uint32_t it) {
    t->DIER |= it;
}

void PLATFORM_TIM_DisableIT(TIM_TypeDef* t, uint32_t it) {
    t->DIER &= ~it;
}

uint32_t PLATFORM_TIM_GetITSource(TIM_TypeDef* t, uint32_t it) {
    return t->DIER & it;
}

uint32_t PLATFORM_TIM_GetFlag(TIM_TypeDef* t, uint32_t flag) {
    return t->SR & flag;
}

void PLATFORM_TIM_ClearFlag(TIM_TypeDef* t, uint32_t flag) {
    t->SR = ~flag;  // status bits clear on a written 0
}

// OCxM of the channel: bits 6:4 or 14:12 of CCMR1 (channels 1, 2) or CCMR2.
void PLATFORM_TIM_SetOutputCompareMode(TIM_TypeDef* t, uint32_t channel, uint32_t mode) {
    volatile uint32_t* const ccmr = channel < TIM_CHANNEL_3 ? &t->CCMR1 : &t->CCMR2;
    const uint32_t shift = (channel & TIM_CHANNEL_2) != 0U ? 8U : 0U;
    *ccmr = (*ccmr & ~(TIM_CCMR_OCM << shift)) | ((mode & 7U) << (shift + 4U));
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    htim->Instance->DIER |= TIM_IT_UPDATE;
    htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

// Channel state from the channel's output enable: busy while it is on.
HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef* htim, uint32_t Channel) {
    if (htim->State == HAL_TIM_STATE_RESET) {
        return HAL_TIM_CHANNEL_STATE_RESET;
    }
    return (htim->Instance->CCER & (TIM_CCER_CCE << Channel)) != 0U ? HAL_TIM_CHANNEL_STATE_BUSY
                                                                    : HAL_TIM_CHANNEL_STATE_READY;
}

// Mode, polarity, idle levels (TIM1 only) and pulse of an output channel,
// written with the channel off.
HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                           uint32_t Channel) {
    TIM_TypeDef* const t = htim->Instance;
    const uint32_t index = Channel >> 2;
    htim->State = HAL_TIM_STATE_BUSY;
    t->CCER &= ~(TIM_CCER_CCE << Channel);

    volatile uint32_t* const ccmr = index < 2U ? &t->CCMR1 : &t->CCMR2;
    const uint32_t half = (index & 1U) * 8U;
    *ccmr = (*ccmr & ~((TIM_CCMR_OCM | TIM_CCMR_CCS) << half)) | (sConfig->OCMode << (half + 4U));

    uint32_t ccer = t->CCER & ~(TIM_CCER_CCP << Channel);
    ccer |= (sConfig->OCPolarity & 1U) << (Channel + 1U);
    if (t == TIM1) {
        ccer &= ~((TIM_CCER_CCNP | TIM_CCER_CCNE) << Channel);
        ccer |= (sConfig->OCNPolarity & 1U) << (Channel + 3U);
        uint32_t cr2 = t->CR2 & ~((TIM_CR2_OIS | TIM_CR2_OISN) << (2U * index));
        cr2 |= (sConfig->OCIdleState & 1U) << (8U + 2U * index);
        cr2 |= (sConfig->OCNIdleState & 1U) << (9U + 2U * index);
        t->CR2 = cr2;
    }
    (&t->CCR1)[index] = sConfig->Pulse;
    t->CCER = ccer;
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// Compare interrupt and output on, main output on (TIM1), counter running
// unless a trigger starts it; a channel already on refuses.
HAL_StatusTypeDef HAL_TIM_OC_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    if (HAL_TIM_GetChannelState(htim, Channel) != HAL_TIM_CHANNEL_STATE_READY) {
        return HAL_ERROR;
    }
    TIM_TypeDef* const t = htim->Instance;
    t->DIER |= TIM_IT_CC1 << (Channel >> 2);
    t->CCER |= TIM_CCER_CCE << Channel;
    if (t == TIM1) {
        t->BDTR |= TIM_BDTR_MOE;
    }
    if ((t->SMCR & TIM_SMCR_SMS) != TIM_SMCR_SMS_TRIGGER) {
        t->CR1 |= TIM_CR1_CEN;
    }
    return HAL_OK;
}

// Compare interrupt and output off; with no output left on, the main output
// (TIM1) and the counter stop.
HAL_StatusTypeDef HAL_TIM_OC_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    TIM_TypeDef* const t = htim->Instance;
    t->DIER &= ~(TIM_IT_CC1 << (Channel >> 2));
    t->CCER &= ~(TIM_CCER_CCE << Channel);
    if ((t->CCER & TIM_CCER_OUTPUTS) == 0U) {
        if (t == TIM1) {
            t->BDTR &= ~TIM_BDTR_MOE;
        }
        t->CR1 &= ~TIM_CR1_CEN;
    }
    return HAL_OK;
}

// Events the firmware takes no interest in; the hooks stay overridable as on
// the chip backend.
__attribute__((weak)) void TIM_CaptureEvent(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void TIM_BreakEvent(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void TIM_TriggerEvent(TIM_HandleTypeDef* htim) {
    (void)htim;
}
__attribute__((weak)) void TIM_CommutationEvent(TIM_HandleTypeDef* htim) {
    (void)htim;
}

}  // extern "C"

namespace {

[[gnu::always_inline]] inline bool Pending(TIM_TypeDef* t, uint32_t bit) {
    return (t->SR & bit) != 0U && (t->DIER & bit) != 0U;
}

// One capture/compare channel: flag cleared, the channel marked active for
// the callbacks, capture or compare callbacks by the channel's direction.
[[gnu::always_inline]] inline void ChannelEvent(TIM_HandleTypeDef* htim, uint32_t flag,
                                                HAL_TIM_ActiveChannel active,
                                                volatile uint32_t& ccmr, uint32_t ccsMask) {
    TIM_TypeDef* const t = htim->Instance;
    if (Pending(t, flag)) {
        t->SR = ~flag;
        htim->Channel = active;
        if ((ccmr & ccsMask) != 0U) {
            TIM_CaptureEvent(htim);
        } else {
            HAL_TIM_OC_DelayElapsedCallback(htim);
            HAL_TIM_PWM_PulseFinishedCallback(htim);
        }
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
}

[[gnu::always_inline]] inline void Event(TIM_HandleTypeDef* htim, uint32_t flag,
                                         void (*callback)(TIM_HandleTypeDef*)) {
    TIM_TypeDef* const t = htim->Instance;
    if (Pending(t, flag)) {
        t->SR = ~flag;
        callback(htim);
    }
}

}  // namespace

extern "C" void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* const t = htim->Instance;
    ChannelEvent(htim, TIM_FLAG_CC1, HAL_TIM_ACTIVE_CHANNEL_1, t->CCMR1, TIM_CCMR_CCS);
    ChannelEvent(htim, TIM_FLAG_CC2, HAL_TIM_ACTIVE_CHANNEL_2, t->CCMR1, TIM_CCMR_CCS << 8);
    ChannelEvent(htim, TIM_FLAG_CC3, HAL_TIM_ACTIVE_CHANNEL_3, t->CCMR2, TIM_CCMR_CCS);
    ChannelEvent(htim, TIM_FLAG_CC4, HAL_TIM_ACTIVE_CHANNEL_4, t->CCMR2, TIM_CCMR_CCS << 8);
    Event(htim, TIM_FLAG_UPDATE, HAL_TIM_PeriodElapsedCallback);
    Event(htim, TIM_SR_BIF, TIM_BreakEvent);
    Event(htim, TIM_SR_TIF, TIM_TriggerEvent);
    Event(htim, TIM_SR_COMIF, TIM_CommutationEvent);
}

// ---------------------------------------------------------------- DMA, USART

namespace {

uint32_t ChannelShift(const DMA_Channel_TypeDef* ch) {
    return 4U * static_cast<uint32_t>(ch - &dma1.ch[0]);
}

void DmaAbort(DMA_HandleTypeDef* hdma) {
    DMA_Channel_TypeDef* const ch = hdma->Instance;
    ch->CCR &= ~(DMA_IT_TC | DMA_IT_HT | DMA_IT_TE);
    ch->CCR &= ~DMA_CCR_EN;
    dma1.IFCR = DMA_ISR_GIF << ChannelShift(ch);
}

// Reception interrupts and DMA requests off, the channel stopped.
void EndRxDma(UART_HandleTypeDef* huart) {
    USART_TypeDef* const u = huart->Instance;
    u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_IDLEIE);
    u->CR3 &= ~(USART_CR3_EIE | USART_CR3_DMAR);
    DmaAbort(huart->hdmarx);
    rx.busy = false;
}

// The channel has written the whole buffer (normal mode: it stops by itself).
void RxDmaComplete(UART_HandleTypeDef* huart) {
    USART_TypeDef* const u = huart->Instance;
    u->CR1 &= ~(USART_CR1_PEIE | USART_CR1_IDLEIE);
    u->CR3 &= ~(USART_CR3_EIE | USART_CR3_DMAR);
    rx.busy = false;
    HAL_UARTEx_RxEventCallback(huart, rx.size);
}

}  // namespace

extern "C" {

void PLATFORM_DMA_DisableIT(DMA_Channel_TypeDef* ch, uint32_t it) {
    ch->CCR &= ~it;
}

uint32_t PLATFORM_DMA_GetCounter(DMA_Channel_TypeDef* ch) {
    return ch->CNDTR;
}

// Half transfer, transfer complete or transfer error of the channel, each
// only with its interrupt enabled; the channel's owner is the UART reception.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    DMA_Channel_TypeDef* const ch = hdma->Instance;
    const uint32_t shift = ChannelShift(ch);
    const uint32_t isr = dma1.ISR >> shift;
    const uint32_t ccr = ch->CCR;
    UART_HandleTypeDef* const huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
    if ((isr & DMA_ISR_HTIF) != 0U && (ccr & DMA_IT_HT) != 0U) {
        if ((ccr & DMA_CCR_CIRC) == 0U) {
            ch->CCR &= ~DMA_IT_HT;
        }
        dma1.IFCR = DMA_ISR_HTIF << shift;
        HAL_UARTEx_RxEventCallback(huart, static_cast<uint16_t>(rx.size / 2U));
    } else if ((isr & DMA_ISR_TCIF) != 0U && (ccr & DMA_IT_TC) != 0U) {
        if ((ccr & DMA_CCR_CIRC) == 0U) {
            ch->CCR &= ~(DMA_IT_TE | DMA_IT_TC);
        }
        dma1.IFCR = DMA_ISR_TCIF << shift;
        RxDmaComplete(huart);
    } else if ((isr & DMA_ISR_TEIF) != 0U && (ccr & DMA_IT_TE) != 0U) {
        ch->CCR &= ~(DMA_IT_TC | DMA_IT_HT | DMA_IT_TE);
        dma1.IFCR = DMA_ISR_GIF << shift;
        huart->ErrorCode |= HAL_UART_ERROR_DMA;
        EndRxDma(huart);
        HAL_UART_ErrorCallback(huart);
    }
}

HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_DMA(UART_HandleTypeDef* huart, uint8_t* pData,
                                               uint16_t Size) {
    if (rx.busy) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    rx = {huart, Size, true};
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    USART_TypeDef* const u = huart->Instance;
    DMA_Channel_TypeDef* const ch = huart->hdmarx->Instance;
    ch->CCR &= ~DMA_CCR_EN;
    ch->CNDTR = Size;
    ch->CPAR = reinterpret_cast<uint32_t>(&u->DR);
    ch->CMAR = reinterpret_cast<uint32_t>(pData);
    ch->CCR |= DMA_IT_TC | DMA_IT_HT | DMA_IT_TE;
    ch->CCR |= DMA_CCR_EN;
    (void)u->SR;  // SR then DR: a stale overrun and idle flag cleared
    (void)u->DR;
    u->CR3 |= USART_CR3_EIE | USART_CR3_DMAR;
    u->CR1 |= USART_CR1_IDLEIE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
    if ((huart->Instance->CR3 & USART_CR3_DMAR) != 0U && rx.busy) {
        EndRxDma(huart);
    }
    return HAL_OK;
}

// Receive errors end the reception and go to the error callback; an idle
// line after part of the buffer ends it and reports the bytes received.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    USART_TypeDef* const u = huart->Instance;
    const uint32_t sr = u->SR;
    const uint32_t cr1 = u->CR1;
    const uint32_t cr3 = u->CR3;
    const uint32_t errors = sr & (USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE);
    if (errors != 0U &&
        ((cr3 & USART_CR3_EIE) != 0U || (cr1 & (USART_CR1_RXNEIE | USART_CR1_PEIE)) != 0U)) {
        (void)u->DR;  // SR then DR clears the error flags
        if ((sr & USART_SR_PE) != 0U) {
            huart->ErrorCode |= HAL_UART_ERROR_PE;
        }
        if ((sr & USART_SR_NE) != 0U) {
            huart->ErrorCode |= HAL_UART_ERROR_NE;
        }
        if ((sr & USART_SR_FE) != 0U) {
            huart->ErrorCode |= HAL_UART_ERROR_FE;
        }
        if ((sr & USART_SR_ORE) != 0U) {
            huart->ErrorCode |= HAL_UART_ERROR_ORE;
        }
        if (rx.busy) {
            EndRxDma(huart);
        }
        HAL_UART_ErrorCallback(huart);
        return;
    }
    if ((sr & USART_SR_IDLE) != 0U && (cr1 & USART_CR1_IDLEIE) != 0U && rx.busy) {
        (void)u->DR;  // SR then DR clears the idle flag
        const uint32_t remaining = huart->hdmarx->Instance->CNDTR;
        if (remaining > 0U && remaining < rx.size) {
            const uint16_t size = rx.size;
            EndRxDma(huart);
            HAL_UARTEx_RxEventCallback(huart, static_cast<uint16_t>(size - remaining));
        }
    }
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
    USART_TypeDef* const u = huart->Instance;
    const uint32_t start = HAL_GetTick();
    for (uint16_t i = 0; i < Size; ++i) {
        while ((u->SR & USART_SR_TXE) == 0U) {
            if (HAL_GetTick() - start > Timeout) {
                return HAL_TIMEOUT;
            }
        }
        u->DR = pData[i];
    }
    while ((u->SR & USART_SR_TC) == 0U) {
        if (HAL_GetTick() - start > Timeout) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

__attribute__((weak)) void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef* huart, uint16_t Size) {
    (void)huart;
    (void)Size;
}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
    (void)huart;
}

// ---------------------------------------------------------------- CAN

HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, CAN_FilterTypeDef* f) {
    CAN_TypeDef* const c = hcan->Instance;
    const uint32_t bit = 1U << f->FilterBank;
    c->FMR |= CAN_FMR_FINIT;
    c->FA1R &= ~bit;
    if (f->FilterScale == CAN_FILTERSCALE_32BIT) {
        c->FS1R |= bit;
        c->bank[f->FilterBank].FR1 = (f->FilterIdHigh << 16) | f->FilterIdLow;
        c->bank[f->FilterBank].FR2 = (f->FilterMaskIdHigh << 16) | f->FilterMaskIdLow;
    } else {
        c->FS1R &= ~bit;
        c->bank[f->FilterBank].FR1 = (f->FilterMaskIdLow << 16) | f->FilterIdLow;
        c->bank[f->FilterBank].FR2 = (f->FilterMaskIdHigh << 16) | f->FilterIdHigh;
    }
    c->FM1R = f->FilterMode == CAN_FILTERMODE_IDLIST ? (c->FM1R | bit) : (c->FM1R & ~bit);
    c->FFA1R = f->FilterFIFOAssignment == CAN_FILTER_FIFO1 ? (c->FFA1R | bit) : (c->FFA1R & ~bit);
    if (f->FilterActivation == CAN_FILTER_ENABLE) {
        c->FA1R |= bit;
    }
    c->FMR &= ~CAN_FMR_FINIT;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef* hcan, uint32_t ActiveITs) {
    hcan->Instance->IER |= ActiveITs;
    return HAL_OK;
}

// Leaves initialisation mode; the controller joins the bus after 11
// recessive bits.
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan) {
    CAN_TypeDef* const c = hcan->Instance;
    c->MCR &= ~CAN_MCR_INRQ;
    while ((c->MSR & CAN_MSR_INAK) != 0U) {
    }
    return HAL_OK;
}

// Into the empty mailbox the status register names.
HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, CAN_TxHeaderTypeDef* pHeader,
                                       uint8_t aData[], uint32_t* pTxMailbox) {
    CAN_TypeDef* const c = hcan->Instance;
    const uint32_t tsr = c->TSR;
    const uint32_t box = (tsr >> CAN_TSR_CODE_POS) & 3U;
    if ((tsr & CAN_TSR_TME) == 0U || box > 2U) {
        return HAL_ERROR;
    }
    CanTxMailbox& mb = c->tx[box];
    if (pHeader->IDE == CAN_ID_STD) {
        mb.TIR = (pHeader->StdId << 21) | pHeader->RTR;
    } else {
        mb.TIR = (pHeader->ExtId << 3) | pHeader->IDE | pHeader->RTR;
    }
    mb.TDTR = pHeader->DLC | (pHeader->TransmitGlobalTime == ENABLE ? CAN_TDTR_TGT : 0U);
    mb.TDHR = (static_cast<uint32_t>(aData[7]) << 24) | (static_cast<uint32_t>(aData[6]) << 16) |
              (static_cast<uint32_t>(aData[5]) << 8) | aData[4];
    mb.TDLR = (static_cast<uint32_t>(aData[3]) << 24) | (static_cast<uint32_t>(aData[2]) << 16) |
              (static_cast<uint32_t>(aData[1]) << 8) | aData[0];
    mb.TIR |= CAN_TIR_TXRQ;
    *pTxMailbox = 1U << box;
    return HAL_OK;
}

// The oldest frame of a FIFO, then the FIFO's output mailbox released.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef* pHeader, uint8_t aData[]) {
    CAN_TypeDef* const c = hcan->Instance;
    volatile uint32_t& rfr = RxFifo == CAN_RX_FIFO0 ? c->RF0R : c->RF1R;
    if ((rfr & CAN_RFR_FMP) == 0U) {
        return HAL_ERROR;
    }
    const CanRxMailbox& mb = c->rx[RxFifo];
    const uint32_t rir = mb.RIR;
    pHeader->IDE = rir & CAN_ID_EXT;
    if (pHeader->IDE == CAN_ID_STD) {
        pHeader->StdId = rir >> 21;
    } else {
        pHeader->ExtId = rir >> 3;
    }
    pHeader->RTR = rir & CAN_RTR_REMOTE;
    const uint32_t rdtr = mb.RDTR;
    pHeader->DLC = rdtr & 0xFU;
    pHeader->FilterMatchIndex = (rdtr >> 8) & 0xFFU;
    pHeader->Timestamp = rdtr >> 16;
    const uint32_t lo = mb.RDLR;
    const uint32_t hi = mb.RDHR;
    aData[0] = static_cast<uint8_t>(lo);
    aData[1] = static_cast<uint8_t>(lo >> 8);
    aData[2] = static_cast<uint8_t>(lo >> 16);
    aData[3] = static_cast<uint8_t>(lo >> 24);
    aData[4] = static_cast<uint8_t>(hi);
    aData[5] = static_cast<uint8_t>(hi >> 8);
    aData[6] = static_cast<uint8_t>(hi >> 16);
    aData[7] = static_cast<uint8_t>(hi >> 24);
    rfr |= CAN_RFR_RFOM;
    return HAL_OK;
}

// Every enabled source from one snapshot of the status registers: finished
// transmissions, FIFO overrun, full and pending per FIFO, sleep, wake-up and
// errors. Status flags clear on a written 1.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef* hcan) {
    CAN_TypeDef* const c = hcan->Instance;
    const uint32_t ier = c->IER;
    const uint32_t msr = c->MSR;
    const uint32_t tsr = c->TSR;
    const uint32_t rf0r = c->RF0R;
    const uint32_t rf1r = c->RF1R;
    const uint32_t esr = c->ESR;

    if ((ier & CAN_IER_TMEIE) != 0U && (tsr & CAN_TSR_RQCP) != 0U) {
        c->TSR = tsr & CAN_TSR_RQCP;
    }
    if ((ier & CAN_IER_FOVIE0) != 0U && (rf0r & CAN_RFR_FOVR) != 0U) {
        c->RF0R = CAN_RFR_FOVR;
        hcan->ErrorCode |= CAN_RFR_FOVR;
    }
    if ((ier & CAN_IER_FFIE0) != 0U && (rf0r & CAN_RFR_FULL) != 0U) {
        c->RF0R = CAN_RFR_FULL;
    }
    if ((ier & CAN_IT_RX_FIFO0_MSG_PENDING) != 0U && (rf0r & CAN_RFR_FMP) != 0U) {
        HAL_CAN_RxFifo0MsgPendingCallback(hcan);
    }
    if ((ier & CAN_IER_FOVIE1) != 0U && (rf1r & CAN_RFR_FOVR) != 0U) {
        c->RF1R = CAN_RFR_FOVR;
        hcan->ErrorCode |= CAN_RFR_FOVR << 8;
    }
    if ((ier & CAN_IER_FFIE1) != 0U && (rf1r & CAN_RFR_FULL) != 0U) {
        c->RF1R = CAN_RFR_FULL;
    }
    if ((ier & CAN_IT_RX_FIFO1_MSG_PENDING) != 0U && (rf1r & CAN_RFR_FMP) != 0U) {
        HAL_CAN_RxFifo1MsgPendingCallback(hcan);
    }
    if ((ier & CAN_IER_SLKIE) != 0U && (msr & CAN_MSR_SLAKI) != 0U) {
        c->MSR = CAN_MSR_SLAKI;
    }
    if ((ier & CAN_IER_WKUIE) != 0U && (msr & CAN_MSR_WKUI) != 0U) {
        c->MSR = CAN_MSR_WKUI;
    }
    if ((ier & CAN_IER_ERRIE) != 0U && (msr & CAN_MSR_ERRI) != 0U) {
        hcan->ErrorCode |= (esr & (CAN_ESR_FLAGS | CAN_ESR_LEC)) << 16;
        c->ESR &= ~CAN_ESR_LEC;
        c->MSR = CAN_MSR_ERRI;
    }
}

__attribute__((weak)) void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
}
__attribute__((weak)) void HAL_CAN_RxFifo1MsgPendingCallback(CAN_HandleTypeDef* hcan) {
    (void)hcan;
}

}  // extern "C"
