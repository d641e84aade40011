// Register blocks of the STM32F103 that the backend drives, laid out as the
// reference manual gives them, and the few helpers its files share.
//
// Every block is reached through a symbol: on the chip the linker script
// places it at the block's address; a host test defines it in ordinary
// memory, runs a configuration step and reads the registers back. What a
// register is (`Reg`, `Reg8`) the build decides by the header it finds for
// <stm32f1_reg.h>: the chip's word beside this file, or the twin's.
#ifndef STM32F1_REGISTERS_H
#define STM32F1_REGISTERS_H

#include <cstddef>
#include <cstdint>

#include <stm32f1_reg.h>

#include "stm32f1xx_hal.h"

struct RccRegs {
    Reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};

struct FlashRegs {
    Reg ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};

struct AfioRegs {
    Reg EVCR, MAPR;
    Reg EXTICR[4];
    Reg RESERVED, MAPR2;
};

struct ExtiRegs {
    Reg IMR, EMR, RTSR, FTSR, SWIER, PR;
};

struct GPIO_TypeDef {
    Reg CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};

struct TIM_TypeDef {
    Reg CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    Reg CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
};

struct SPI_TypeDef {
    Reg CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};

struct USART_TypeDef {
    Reg SR, DR, BRR, CR1, CR2, CR3, GTPR;
};

struct DMA_Channel_TypeDef {
    Reg CCR, CNDTR, CPAR, CMAR;
    Reg RESERVED;
};

struct DmaRegs {
    Reg ISR, IFCR;
    DMA_Channel_TypeDef CH[7];  // channel n at CH[n - 1]
};

struct ADC_TypeDef {
    Reg SR, CR1, CR2, SMPR1, SMPR2, JOFR1, JOFR2, JOFR3, JOFR4, HTR, LTR;
    Reg SQR1, SQR2, SQR3, JSQR, JDR1, JDR2, JDR3, JDR4, DR;
};

struct CanTxMailbox {
    Reg TIR, TDTR, TDLR, TDHR;
};

struct CanRxFifo {
    Reg RIR, RDTR, RDLR, RDHR;
};

struct CanFilterBank {
    Reg FR1, FR2;
};

struct CAN_TypeDef {
    Reg MCR, MSR, TSR, RF0R, RF1R, IER, ESR, BTR;  // 0x000
    Reg RESERVED0[88];
    CanTxMailbox TX[3];  // 0x180
    CanRxFifo RX[2];     // 0x1B0
    Reg RESERVED1[12];
    Reg FMR, FM1R;  // 0x200
    Reg RESERVED2;
    Reg FS1R;  // 0x20C
    Reg RESERVED3;
    Reg FFA1R;  // 0x214
    Reg RESERVED4;
    Reg FA1R;  // 0x21C
    Reg RESERVED5[8];
    CanFilterBank BANK[14];  // 0x240
};

// 16-bit registers, one per 32-bit slot.
struct RTC_TypeDef {
    Reg CRH, CRL, PRLH, PRLL, DIVH, DIVL, CNTH, CNTL, ALRH, ALRL;
};

struct BkpRegs {
    Reg RESERVED;
    Reg DR[10];          // 0x04
    Reg RTCCR, CR, CSR;  // 0x2C
};

struct PwrRegs {
    Reg CR, CSR;
};

struct SysTickRegs {
    Reg CTRL, LOAD, VAL, CALIB;
};

struct NvicRegs {
    Reg ISER[8];  // 0x000 from 0xE000E100
    Reg RESERVED0[24];
    Reg ICER[8];  // 0x080
    Reg RESERVED1[24];
    Reg ISPR[8];  // 0x100
    Reg RESERVED2[24];
    Reg ICPR[8];  // 0x180
    Reg RESERVED3[24];
    Reg IABR[8];  // 0x200
    Reg RESERVED4[56];
    Reg8 IP[240];  // 0x300: priority of each interrupt, upper 4 bits
};

struct ScbRegs {
    Reg CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    Reg8 SHP[12];  // priorities of the core exceptions 4 to 15
    Reg SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};

static_assert(offsetof(RccRegs, CIR) == 0x08 && offsetof(RccRegs, APB2RSTR) == 0x0C &&
              offsetof(RccRegs, APB1RSTR) == 0x10 && offsetof(RccRegs, APB2ENR) == 0x18);
static_assert(sizeof(SysTickRegs) == 0x10);
static_assert(offsetof(NvicRegs, ICER) == 0x080 && offsetof(NvicRegs, ICPR) == 0x180);
static_assert(offsetof(ScbRegs, VTOR) == 0x08);
static_assert(sizeof(CAN_TypeDef) == 0x240 + 14 * 8);
static_assert(sizeof(NvicRegs) == 0x300 + 240);
static_assert(sizeof(ScbRegs) == 0x40);
static_assert(sizeof(DmaRegs) == 0x08 + 7 * 20);
static_assert(sizeof(ADC_TypeDef) == 0x50);

// The blocks, by the names the linker script gives their addresses.
extern "C" {
extern RccRegs periph_rcc;           // 0x40021000
extern FlashRegs periph_flash;       // 0x40022000
extern AfioRegs periph_afio;         // 0x40010000
extern ExtiRegs periph_exti;         // 0x40010400
extern GPIO_TypeDef periph_gpioa;    // 0x40010800
extern GPIO_TypeDef periph_gpiob;    // 0x40010C00
extern GPIO_TypeDef periph_gpiod;    // 0x40011400
extern TIM_TypeDef periph_tim1;      // 0x40012C00
extern TIM_TypeDef periph_tim2;      // 0x40000000
extern TIM_TypeDef periph_tim3;      // 0x40000400
extern TIM_TypeDef periph_tim4;      // 0x40000800
extern SPI_TypeDef periph_spi1;      // 0x40013000
extern USART_TypeDef periph_usart2;  // 0x40004400
extern DmaRegs periph_dma1;          // 0x40020000
extern ADC_TypeDef periph_adc1;      // 0x40012400
extern CAN_TypeDef periph_can1;      // 0x40006400
extern RTC_TypeDef periph_rtc;       // 0x40002800
extern BkpRegs periph_bkp;           // 0x40006C00
extern PwrRegs periph_pwr;           // 0x40007000
extern SysTickRegs core_systick;     // 0xE000E010
extern NvicRegs core_nvic;           // 0xE000E100
extern ScbRegs core_scb;             // 0xE000ED00

// One turn of a polling loop. Nothing on the chip; a host test lets a
// millisecond of the tick pass, so time-outs can be tested.
void PLATFORM_PollStep(void);
// The 16-bit store to the flash array at `address` that programs it while
// FLASH_CR.PG is set: on the chip a store to memory, on the twin the flash
// model's.
void PLATFORM_WriteHalfWord(uint32_t address, uint16_t value);
}

// Reads a register for what the read does (a flag cleared, a stale byte
// dropped). Written so, not as a discarded expression: the twin's register
// is a class, and discarding it would not read it.
inline void ReadAndDrop(const Reg& reg) {
    static_cast<void>(static_cast<uint32_t>(reg));
}

// Waits until (reg & mask) == value, for at most timeoutMs of the millisecond
// tick: HAL_OK, or HAL_TIMEOUT when the time is up.
HAL_StatusTypeDef Stm32WaitFlag(const Reg& reg, uint32_t mask, uint32_t value, uint32_t timeoutMs);

// Write access to the backup domain (RCC_BDCR, the BKP registers, the RTC):
// the PWR interface clocked and PWR_CR.DBP set. HAL_TIMEOUT when DBP does
// not read back set.
HAL_StatusTypeDef Stm32EnableBackupAccess();

#endif
