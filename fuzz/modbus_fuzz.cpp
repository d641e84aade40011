// The Modbus RTU slave with its serial channel and the node's binding
// (Core/Src/usart.cpp) on a stand-in HAL, fed with arbitrary frames.
//
// Input: one set-up byte, then frames as [control][length][bytes...].
//   set-up bit 0     byte order of register values (the record's bigEndian)
//   set-up bits 1-2  slave address: 1, 3, 0, or the byte after the set-up byte
//   set-up bits 3-4  the channel's idle threshold (rcvOverTimeOutCountNum)
//   control bit 0    overwrite the frame's last two bytes with its CRC, so
//                    the fuzzer gets past the checksum
//   control bit 1    the Modbus record is locked while the frame arrives
//   control bit 2    the main loop's UpdateMbRegsFromFloat runs first
//   control bit 3    a line error ends the reception instead of an idle line
// The length is cut to the bytes left and to one less than the channel's
// buffer.
//
// Each frame arrives as the board delivers it: the DMA writes the bytes into
// the buffer the channel armed, USART2's interrupt finds the idle line (or a
// line error) and takes the length from the channel's counter, and
// the main loop polls the channel until it hands the frame to the firmware's
// hook (Modbus_Process, then the written floats into rgf). The reply is taken
// from HAL_UART_Transmit, byte by byte, with the RS-485 driver enable watched.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HW_UART_ZYP.h"
#include "MODBUS_S_LOW_ZYP.h"
#include "fuzz_check.h"
#include "rgf.h"
#include "usart.h"

// ---------------------------------------------------------------- stand-in HAL

struct USART_TypeDef {
    int unused;
};
struct GPIO_TypeDef {
    int unused;
};
struct DMA_Channel_TypeDef {
    int unused;
};

namespace {

USART_TypeDef g_usart2;
GPIO_TypeDef g_gpioA;
DMA_Channel_TypeDef g_dma6;

uint8_t* g_dmaBuf = nullptr;  // where the armed reception writes, null when stopped
uint16_t g_dmaSize = 0;
uint32_t g_dmaCounter = 0;  // bytes still to come, as the channel's counter
int g_arms = 0;
uint32_t g_rxStatus = 0;  // USART2's status at the receive interrupt
bool g_driverOn = false;  // RS-485 transmitter enabled
std::vector<uint8_t> g_reply;

}  // namespace

extern "C" {
USART_TypeDef* const USART2 = &g_usart2;
GPIO_TypeDef* const GPIOA = &g_gpioA;
DMA_Channel_TypeDef* const DMA1_Channel6 = &g_dma6;
}

float rgf[RGF_SIZE];

void Error_Handler(void) {
    std::fprintf(stderr, "Error_Handler called\n");
    std::abort();
}
void PLATFORM_ClockGate(RCC_Gate, uint32_t) {}
void HAL_GPIO_Init(GPIO_TypeDef*, GPIO_InitTypeDef*) {}
void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}
void HAL_NVIC_EnableIRQ(IRQn_Type) {}

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state) {
    FUZZ_CHECK(port == RS485_EN_GPIO_Port && pin == RS485_EN_Pin);
    g_driverOn = state == GPIO_PIN_SET;
}

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef*) {
    return HAL_OK;
}
void PLATFORM_DMA_DisableIT(DMA_Channel_TypeDef* ch, uint32_t) {
    FUZZ_CHECK(ch == DMA1_Channel6);
}
uint32_t PLATFORM_DMA_GetCounter(DMA_Channel_TypeDef* ch) {
    FUZZ_CHECK(ch == DMA1_Channel6);
    return g_dmaCounter;
}
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef*) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* h, const uint8_t* data, uint16_t size,
                                    uint32_t) {
    FUZZ_CHECK(h == &huart2);
    FUZZ_CHECK(g_driverOn);  // never on the line with the transmitter off
    g_reply.insert(g_reply.end(), data, data + size);
    return HAL_OK;
}
HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_DMA(UART_HandleTypeDef* h, uint8_t* data,
                                               uint16_t size) {
    FUZZ_CHECK(h == &huart2);
    FUZZ_CHECK(g_dmaBuf == nullptr);  // armed only when stopped
    g_dmaBuf = data;
    g_dmaSize = size;
    g_dmaCounter = size;
    ++g_arms;
    return HAL_OK;
}
// The receive interrupts' view: the status the handler finds, and the
// channel restarted on the armed buffer.
uint32_t PLATFORM_UART_TakeRxStatus(void) {
    return g_rxStatus;
}
uint32_t PLATFORM_DMA_TakeRxComplete(void) {
    return 0U;  // no frame here fills the buffer
}
void PLATFORM_DMA_RestartRx(uint32_t count) {
    FUZZ_CHECK(g_dmaBuf != nullptr && count == g_dmaSize);
    g_dmaCounter = count;
    ++g_arms;
}
uint32_t HAL_GetTick(void) {
    return 0U;
}
uint32_t __get_PRIMASK(void) {
    return 0U;
}
void __disable_irq(void) {}
void __enable_irq(void) {}
}

// ---------------------------------------------------------------- checks

namespace {

constexpr uint32_t kRegs = MODBUS_REG_HOLDING_SIZE;
constexpr uint32_t kModbusFloats = kRegs / 2;
constexpr size_t kLongestReply = 2U * kRegs + 5U;

HW_UART_ZYP_Dev& Uart() {
    return HW_UART_ZYP_Dev_1;
}
MODBUS_S_LOW_ZYP_Dev& Mb() {
    return MODBUS_S_LOW_ZYP_Dev_1;
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint16_t Value(const uint8_t* p, uint8_t bigEndian) {
    return bigEndian == 0U ? Be16(p) : static_cast<uint16_t>((p[1] << 8) | p[0]);
}

// Reference CRC-16/MODBUS, independent of the library's.
uint16_t Crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFFU;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1U) != 0U ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                                   : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

bool CrcValid(const uint8_t* p, size_t n) {
    if (n < 3) {
        return false;
    }
    const uint16_t crc = Crc16(p, n - 2);
    return p[n - 2] == (crc & 0xFFU) && p[n - 1] == (crc >> 8);
}

struct Snapshot {
    uint16_t regs[kRegs];
    uint32_t file[RGF_SIZE];
};

Snapshot Take() {
    Snapshot s;
    std::memcpy(s.regs, Mb().mbRegs, sizeof s.regs);
    std::memcpy(s.file, rgf, sizeof s.file);
    return s;
}

// Registers outside [from, to) kept their value; the floats of the written
// registers hold the registers' pair, every other float kept its value, and
// floats 50..99 are out of Modbus' reach.
void CheckWrites(const Snapshot& before, uint32_t from, uint32_t to) {
    Snapshot expected = before;
    for (uint32_t i = from; i < to && i < kRegs; ++i) {
        expected.regs[i] = Mb().mbRegs[i];  // checked against the frame by the caller
    }
    for (uint32_t i = from / 2; i < kModbusFloats && 2 * i < to; ++i) {
        expected.file[i] =
            (static_cast<uint32_t>(Mb().mbRegs[2 * i]) << 16) | Mb().mbRegs[2 * i + 1];
    }
    FUZZ_CHECK(std::memcmp(expected.regs, Mb().mbRegs, sizeof expected.regs) == 0);
    FUZZ_CHECK(std::memcmp(expected.file, rgf, sizeof expected.file) == 0);
}

void CheckNothingWritten(const Snapshot& before) {
    CheckWrites(before, 0, 0);
}

// The reply to one frame and what it left in the registers.
void CheckOutcome(const std::vector<uint8_t>& frame, bool locked, const Snapshot& before) {
    FUZZ_CHECK(!g_driverOn);  // the line is released after every reply
    const size_t len = frame.size();
    const bool addressed = len > 0 && frame[0] == Mb().addr;
    if (locked || !addressed) {
        FUZZ_CHECK(g_reply.empty());
        CheckNothingWritten(before);
        return;
    }
    // Exactly one well-formed reply from this slave.
    const std::vector<uint8_t>& r = g_reply;
    FUZZ_CHECK(r.size() >= 5 && r.size() <= kLongestReply);
    FUZZ_CHECK(CrcValid(r.data(), r.size()));
    FUZZ_CHECK(r[0] == Mb().addr);
    const uint8_t func = len >= 2 ? frame[1] : 0;

    const bool exceptionCode =
        r[1] == static_cast<uint8_t>(func | 0x80U) || r[1] == static_cast<uint8_t>(func + 0x80U);
    if (r.size() == 6 && exceptionCode) {
        // Exception: a defined code, and nothing written.
        FUZZ_CHECK(r[2] == 0x01 || r[2] == 0x02 || r[2] == 0x03 || r[2] == 0x08);
        FUZZ_CHECK(r[3] == 0x00);
        if (r[2] == 0x08) {
            FUZZ_CHECK(!CrcValid(frame.data(), len));
        }
        CheckNothingWritten(before);
        return;
    }
    // A normal reply needs an intact request of a served function.
    FUZZ_CHECK(r[1] == func);
    FUZZ_CHECK(CrcValid(frame.data(), len));
    if (func == MODBUS_FUNC_READ_HOLDING_REGISTERS) {
        FUZZ_CHECK(len >= 8);
        const uint32_t start = Be16(&frame[2]);
        const uint32_t count = Be16(&frame[4]);
        FUZZ_CHECK(start + count <= kRegs);
        FUZZ_CHECK(r[2] == 2 * count && r.size() == 5 + 2 * count);
        for (uint32_t i = 0; i < count; ++i) {
            FUZZ_CHECK(Value(&r[3 + 2 * i], Mb().bigEndian) == before.regs[start + i]);
        }
        CheckNothingWritten(before);
    } else if (func == MODBUS_FUNC_WRITE_SINGLE_HOLDING_REGISTERS) {
        FUZZ_CHECK(len >= 8 && r.size() == 8);
        FUZZ_CHECK(std::memcmp(r.data(), frame.data(), 6) == 0);  // the echo
        const uint32_t reg = Be16(&frame[2]);
        FUZZ_CHECK(reg < kRegs);
        FUZZ_CHECK(Mb().mbRegs[reg] == Value(&frame[4], Mb().bigEndian));
        CheckWrites(before, reg, reg + 1);
    } else if (func == MODBUS_FUNC_WRITE_MULTY_HOLDING_REGISTERS) {
        const uint32_t start = Be16(&frame[2]);
        const uint32_t count = Be16(&frame[4]);
        FUZZ_CHECK(start + count <= kRegs);
        FUZZ_CHECK(len >= 9 + 2 * count && r.size() == 8);
        FUZZ_CHECK(std::memcmp(r.data(), frame.data(), 6) == 0);
        for (uint32_t i = 0; i < count; ++i) {
            FUZZ_CHECK(Mb().mbRegs[start + i] == Value(&frame[7 + 2 * i], Mb().bigEndian));
        }
        CheckWrites(before, start, start + count);
    } else {
        FUZZ_CHECK(!"normal reply to a function the slave does not serve");
    }
}

// The records as the firmware defines them, restored before every input.
HW_UART_ZYP_Dev g_uartPristine;
MODBUS_S_LOW_ZYP_Dev g_mbPristine;
bool g_saved = false;

void Reset(const uint8_t* data, size_t size, size_t* pos) {
    if (!g_saved) {
        // Start-up as MainBoot does it: the UART, its pins and DMA channel.
        MX_USART2_UART_Init();
        HAL_UART_MspInit(&huart2);
        FUZZ_CHECK(huart2.hdmarx == &hdma_usart2_rx);
        g_uartPristine = Uart();
        g_mbPristine = Mb();
        g_saved = true;
    }
    Uart() = g_uartPristine;
    Mb() = g_mbPristine;
    g_dmaBuf = nullptr;
    g_dmaCounter = 0;
    g_arms = 0;
    g_driverOn = false;
    g_reply.clear();

    const uint8_t setup = size > 0 ? data[0] : 0;
    *pos = 1;
    static const uint8_t kAddr[3] = {1, 3, 0};
    const uint32_t which = (setup >> 1) & 3U;
    uint8_t addr = 0xF7;
    if (which < 3) {
        addr = kAddr[which];
    } else if (*pos < size) {
        addr = data[(*pos)++];
    }
    for (uint32_t i = 0; i < RGF_SIZE; ++i) {
        rgf[i] = 1000.0F + static_cast<float>(i);
    }
    // As MainInit: the address from the register, the registers from rgf.
    RGF_SYS_ADDR = static_cast<float>(addr);
    Mb().addr = RGF_ToU8(RGF_SYS_ADDR);
    Mb().bigEndian = setup & 1U;
    Uart().rcvOverTimeOutCountNum = (setup >> 3) & 3U;
    UpdateMbRegsFromFloat(rgf, &Mb());

    // The first main-loop pass arms the reception.
    UartReceiveProcess(&Uart());
    FUZZ_CHECK(g_arms == 1 && g_dmaBuf == Uart().rx && g_dmaSize == UART_RX_MAX_LEN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    Reset(data, size, &pos);
    while (pos + 2 <= size) {
        const uint8_t control = data[pos];
        size_t len = data[pos + 1];
        pos += 2;
        // A frame that fills the buffer is dropped as too long (the virtual
        // node's tests show that); the frames here fit.
        len = std::min({len, size - pos, static_cast<size_t>(UART_RX_MAX_LEN - 1)});
        std::vector<uint8_t> frame(data + pos, data + pos + len);
        pos += len;
        if ((control & 1U) != 0U && len >= 3) {
            const uint16_t crc = Crc16(frame.data(), len - 2);
            frame[len - 2] = static_cast<uint8_t>(crc & 0xFFU);
            frame[len - 1] = static_cast<uint8_t>(crc >> 8);
        }
        if ((control & 4U) != 0U) {
            UpdateMbRegsFromFloat(rgf, &Mb());
            for (uint32_t i = 0; i < kModbusFloats; ++i) {
                const uint32_t bits = std::bit_cast<uint32_t>(rgf[i]);
                FUZZ_CHECK(Mb().mbRegs[2 * i] == (bits >> 16) &&
                           Mb().mbRegs[2 * i + 1] == (bits & 0xFFFFU));
            }
        }
        const bool locked = (control & 2U) != 0U;
        const bool lineError = (control & 8U) != 0U;
        if (len == 0) {
            // An idle line without bytes is not a frame; the processor itself
            // is asked, and nobody is addressed.
            g_reply.clear();
            const Snapshot before = Take();
            uint8_t none = 0;
            FUZZ_CHECK(Modbus_Process(&none, 0, &Mb()) == __ZYP_OK);
            CheckOutcome({}, false, before);
            continue;
        }

        // The DMA writes the bytes; the line goes idle or breaks.
        FUZZ_CHECK(g_dmaBuf == Uart().rx);
        std::memcpy(g_dmaBuf, frame.data(), len);
        g_dmaCounter = static_cast<uint32_t>(g_dmaSize - len);
        const int arms = g_arms;
        g_rxStatus = lineError ? UART_FLAG_FE : UART_FLAG_IDLE;
        Uart_1_IRQHandler();
        if (!lineError) {
            FUZZ_CHECK(Uart().rxCount == len);
        }
        FUZZ_CHECK(g_arms == arms + 1 && g_dmaBuf == Uart().rx);  // receiving again
        if (lineError) {
            // The damaged frame is dropped: nothing is handed over.
            g_reply.clear();
            const Snapshot before = Take();
            for (int i = 0; i < 6; ++i) {
                UartReceiveProcess(&Uart());
            }
            FUZZ_CHECK(g_reply.empty());
            CheckNothingWritten(before);
            std::memset(Uart().rx, 0, sizeof Uart().rx);
            continue;
        }

        if (locked) {
            Mb().lock = __ZYP_LOCKED;
        }
        g_reply.clear();
        const Snapshot before = Take();
        // Handed over on poll threshold + 2, not earlier.
        const uint32_t polls = Uart().rcvOverTimeOutCountNum + 2U;
        for (uint32_t i = 1; i < polls; ++i) {
            UartReceiveProcess(&Uart());
            FUZZ_CHECK(Uart().rxCount == len && g_reply.empty());
        }
        UartReceiveProcess(&Uart());
        FUZZ_CHECK(Uart().rxCount == 0U);
        for (uint8_t b : Uart().rx) {
            FUZZ_CHECK(b == 0U);  // the frame's bytes are cleared
        }
        if (locked) {
            FUZZ_CHECK(Mb().lock == __ZYP_LOCKED);
            Mb().lock = __ZYP_UNLOCKED;
        } else {
            FUZZ_CHECK(Mb().lock == __ZYP_UNLOCKED);
        }
        CheckOutcome(frame, locked, before);
    }
    return 0;
}
