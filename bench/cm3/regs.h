// Register layouts of the STM32F103 peripherals the handler paths touch, and
// their bit positions. On mps2-an385 the blocks are ordinary RAM: the bench
// sets the flags a real event would set, the code under test reads and
// writes them as it would on the chip.
#ifndef BENCH_CM3_REGS_H
#define BENCH_CM3_REGS_H

#include "stm32f1xx_hal.h"

struct TIM_TypeDef {
    volatile uint32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    volatile uint32_t CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
};

struct GPIO_TypeDef {
    volatile uint32_t CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};

struct DMA_Channel_TypeDef {
    volatile uint32_t CCR, CNDTR, CPAR, CMAR;
    uint32_t reserved;
};

struct DmaRegs {
    volatile uint32_t ISR, IFCR;
    DMA_Channel_TypeDef ch[7];
};

struct USART_TypeDef {
    volatile uint32_t SR, DR, BRR, CR1, CR2, CR3, GTPR;
};

struct CanTxMailbox {
    volatile uint32_t TIR, TDTR, TDLR, TDHR;
};

struct CanRxMailbox {
    volatile uint32_t RIR, RDTR, RDLR, RDHR;
};

struct CAN_TypeDef {
    volatile uint32_t MCR, MSR, TSR, RF0R, RF1R, IER, ESR, BTR;
    uint32_t reserved0[88];
    CanTxMailbox tx[3];
    CanRxMailbox rx[2];
    uint32_t reserved1[12];
    volatile uint32_t FMR, FM1R;
    uint32_t reserved2;
    volatile uint32_t FS1R;
    uint32_t reserved3;
    volatile uint32_t FFA1R;
    uint32_t reserved4;
    volatile uint32_t FA1R;
    uint32_t reserved5[8];
    struct {
        volatile uint32_t FR1, FR2;
    } bank[14];
};

struct ExtiRegs {
    volatile uint32_t IMR, EMR, RTSR, FTSR, SWIER, PR;
};

extern "C" {
extern DmaRegs* const DMA1_REGS;
extern ExtiRegs* const EXTI_REGS;
}

// Timer.
constexpr uint32_t TIM_CR1_CEN = 1U << 0;
constexpr uint32_t TIM_SMCR_SMS = 7U << 0;
constexpr uint32_t TIM_SMCR_SMS_TRIGGER = 6U << 0;
constexpr uint32_t TIM_SR_COMIF = 1U << 5;
constexpr uint32_t TIM_SR_TIF = 1U << 6;
constexpr uint32_t TIM_SR_BIF = 1U << 7;
constexpr uint32_t TIM_CCMR_CCS = 3U << 0;  // per channel half, 0: output
constexpr uint32_t TIM_CCMR_OCM = 7U << 4;
constexpr uint32_t TIM_CCER_CCE = 1U << 0;  // per channel nibble
constexpr uint32_t TIM_CCER_CCP = 1U << 1;
constexpr uint32_t TIM_CCER_CCNE = 1U << 2;
constexpr uint32_t TIM_CCER_CCNP = 1U << 3;
constexpr uint32_t TIM_CCER_OUTPUTS = 0x1555U;  // every CCxE and CCxNE
constexpr uint32_t TIM_CR2_OIS = 1U << 8;       // per channel pair of bits
constexpr uint32_t TIM_CR2_OISN = 1U << 9;
constexpr uint32_t TIM_BDTR_MOE = 1U << 15;

// DMA channel.
constexpr uint32_t DMA_CCR_EN = 1U << 0;
constexpr uint32_t DMA_CCR_CIRC = 1U << 5;
constexpr uint32_t DMA_ISR_GIF = 1U << 0;  // per channel nibble
constexpr uint32_t DMA_ISR_TCIF = 1U << 1;
constexpr uint32_t DMA_ISR_HTIF = 1U << 2;
constexpr uint32_t DMA_ISR_TEIF = 1U << 3;

// USART.
constexpr uint32_t USART_SR_PE = 1U << 0;
constexpr uint32_t USART_SR_FE = 1U << 1;
constexpr uint32_t USART_SR_NE = 1U << 2;
constexpr uint32_t USART_SR_ORE = 1U << 3;
constexpr uint32_t USART_SR_IDLE = 1U << 4;
constexpr uint32_t USART_SR_TC = 1U << 6;
constexpr uint32_t USART_SR_TXE = 1U << 7;
constexpr uint32_t USART_CR1_IDLEIE = 1U << 4;
constexpr uint32_t USART_CR1_RXNEIE = 1U << 5;
constexpr uint32_t USART_CR1_PEIE = 1U << 8;
constexpr uint32_t USART_CR3_EIE = 1U << 0;
constexpr uint32_t USART_CR3_DMAR = 1U << 6;

// CAN.
constexpr uint32_t CAN_MCR_INRQ = 1U << 0;
constexpr uint32_t CAN_MSR_INAK = 1U << 0;
constexpr uint32_t CAN_MSR_ERRI = 1U << 2;
constexpr uint32_t CAN_MSR_WKUI = 1U << 3;
constexpr uint32_t CAN_MSR_SLAKI = 1U << 4;
constexpr uint32_t CAN_TSR_RQCP = (1U << 0) | (1U << 8) | (1U << 16);
constexpr uint32_t CAN_TSR_CODE_POS = 24U;
constexpr uint32_t CAN_TSR_TME = 7U << 26;
constexpr uint32_t CAN_RFR_FMP = 3U << 0;
constexpr uint32_t CAN_RFR_FULL = 1U << 3;
constexpr uint32_t CAN_RFR_FOVR = 1U << 4;
constexpr uint32_t CAN_RFR_RFOM = 1U << 5;
constexpr uint32_t CAN_IER_TMEIE = 1U << 0;
constexpr uint32_t CAN_IER_FFIE0 = 1U << 2;
constexpr uint32_t CAN_IER_FOVIE0 = 1U << 3;
constexpr uint32_t CAN_IER_FFIE1 = 1U << 5;
constexpr uint32_t CAN_IER_FOVIE1 = 1U << 6;
constexpr uint32_t CAN_IER_ERRIE = 1U << 15;
constexpr uint32_t CAN_IER_WKUIE = 1U << 16;
constexpr uint32_t CAN_IER_SLKIE = 1U << 17;
constexpr uint32_t CAN_ESR_FLAGS = 7U << 0;  // warning, passive, bus-off
constexpr uint32_t CAN_ESR_LEC = 7U << 4;
constexpr uint32_t CAN_TIR_TXRQ = 1U << 0;
constexpr uint32_t CAN_TDTR_TGT = 1U << 8;
constexpr uint32_t CAN_FMR_FINIT = 1U << 0;
constexpr uint32_t CAN_TSR_RESET = CAN_TSR_TME;  // all three mailboxes empty

#endif
