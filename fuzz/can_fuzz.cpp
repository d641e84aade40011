// CAN register frames through the node's binding (Core/Src/can.cpp) on a
// stand-in HAL, and through the protocol module on its own with a guarded
// register file.
//
// Input: node address, group, then 12-byte frames:
//   [flags][id high][id low][dlc][8 data bytes]
//   flags bit 0 extended identifier, bit 1 receive FIFO 1, bit 2 remote frame,
//   bit 3 the module-only pass takes the 16-bit id unmasked (the controller
//   never delivers such a standard id, the module must still be safe).
// The stand-in controller hands the frame to the FIFO callback as the
// controller's receive registers hold it; after each frame the main loop's filter
// follow-up runs with the address and group registers, as the firmware does.
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CAN_ZYP.h"
#include "can.h"
#include "fuzz_check.h"
#include "rgf.h"

// ---------------------------------------------------------------- stand-in HAL

struct CAN_TypeDef {
    int unused;
};
struct GPIO_TypeDef {
    int unused;
};

namespace {

CAN_TypeDef g_can1;
GPIO_TypeDef g_gpioB;

struct Sent {
    uint32_t id;
    uint32_t ide;
    uint32_t rtr;
    uint32_t dlc;
    uint8_t data[8];
};

CAN_RxHeaderTypeDef g_rxHeader;
uint8_t g_rxData[8];
bool g_rxPending = false;
std::vector<Sent> g_sent;
CAN_FilterTypeDef g_banks[14];
bool g_bankSet[14];

}  // namespace

extern "C" {
CAN_TypeDef* const CAN1 = &g_can1;
GPIO_TypeDef* const GPIOB = &g_gpioB;
}

float rgf[RGF_SIZE];

void Error_Handler(void) {
    std::fprintf(stderr, "Error_Handler called\n");
    std::abort();
}
void PLATFORM_ClockGate(RCC_Gate, uint32_t) {}
void PLATFORM_Remap(AFIO_Remap) {}
void HAL_GPIO_Init(GPIO_TypeDef*, GPIO_InitTypeDef*) {}
void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}
void HAL_NVIC_EnableIRQ(IRQn_Type) {}

extern "C" {
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef*) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef*) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef*, uint32_t) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* h, CAN_FilterTypeDef* f) {
    FUZZ_CHECK(h == &hcan);
    FUZZ_CHECK(f->FilterBank < 14);
    g_banks[f->FilterBank] = *f;
    g_bankSet[f->FilterBank] = true;
    return HAL_OK;
}
HAL_StatusTypeDef PLATFORM_CAN_SendStd(uint32_t stdId, uint32_t len, uint32_t low, uint32_t high) {
    FUZZ_CHECK(stdId <= 0x7FFU && len <= 8U);
    Sent s{stdId, CAN_ID_STD, CAN_RTR_DATA, len, {}};
    const uint32_t words[2] = {low, high};
    std::memcpy(s.data, words, len);
    g_sent.push_back(s);
    return HAL_OK;
}
// The frame as the controller's receive registers hold it.
HAL_StatusTypeDef PLATFORM_CAN_TakeFrame(uint32_t, PLATFORM_CAN_Frame* frame) {
    if (!g_rxPending) {
        return HAL_ERROR;
    }
    g_rxPending = false;
    const CAN_RxHeaderTypeDef& h = g_rxHeader;
    frame->id = h.IDE == CAN_ID_EXT ? ((h.ExtId << 3) | CAN_ID_EXT) : (h.StdId << 21);
    frame->id |= h.RTR;
    frame->dlc = h.DLC > 8 ? 8 : h.DLC;
    // A remote frame carries no bytes.
    uint8_t bytes[8] = {};
    if (h.RTR == CAN_RTR_DATA) {
        std::memcpy(bytes, g_rxData, 8);
    }
    std::memcpy(frame->data, bytes, 8);
    return HAL_OK;
}
}

// ---------------------------------------------------------------- checks

namespace {

using Snapshot = std::array<uint32_t, CAN_ZYP_REG_COUNT>;

constexpr uint32_t kGuard = 16;
constexpr uint32_t kGuardBits = 0x7FC0DEADU;

struct GuardedFile {
    uint32_t before[kGuard];
    float file[CAN_ZYP_REG_COUNT];
    uint32_t after[kGuard];
};

GuardedFile g_module;
// Exactly the six bytes the module may read, on the heap so that the address
// sanitizer sees a read past them.
uint8_t* const g_six = new uint8_t[6];
std::vector<Sent> g_moduleSent;

uint8_t ModuleTx(uint32_t stdId, uint8_t* data, uint8_t len) {
    FUZZ_CHECK(len == 8);
    Sent s{stdId, CAN_ID_STD, CAN_RTR_DATA, len, {}};
    std::memcpy(s.data, data, len);
    g_moduleSent.push_back(s);
    return __ZYP_ERROR;  // the module must not care
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// What one frame with `bytes` (at least six) to identifier `id` must do to a
// file `regs` of a node with `addr` and `group`, given the file before and the
// answers sent for the frame.
void CheckFrame(uint32_t id, const uint8_t* bytes, uint8_t addr, uint8_t group, const float* regs,
                const Snapshot& before, const std::vector<Sent>& sent) {
    const uint8_t cmd = bytes[0];
    const uint8_t reg = bytes[1];
    const uint32_t value = Le32(&bytes[2]);
    const bool valid = reg < CAN_ZYP_REG_COUNT;
    int written = -1;
    if (id == CAN_STD_ID_BROADCAST || id == CAN_STD_ID_MULTICAST + static_cast<uint32_t>(group)) {
        FUZZ_CHECK(sent.empty());  // no answer to broadcast and group frames
        if (valid) {
            written = reg;
        }
    } else if (id == CAN_STD_ID_P2P + static_cast<uint32_t>(addr)) {
        // Exactly one eight-byte answer on 0x300 + address.
        FUZZ_CHECK(sent.size() == 1);
        const Sent& a = sent[0];
        FUZZ_CHECK(a.id == CAN_STD_ID_RESPONSE + static_cast<uint32_t>(addr));
        FUZZ_CHECK(a.ide == CAN_ID_STD && a.rtr == CAN_RTR_DATA && a.dlc == 8);
        FUZZ_CHECK(a.data[0] == cmd && a.data[1] == reg && a.data[6] == 0);
        const uint32_t answered = Le32(&a.data[2]);
        if (!valid) {
            FUZZ_CHECK(a.data[7] == CAN_ERR_PARAM && answered == 0);
        } else if (cmd == CAN_CMD_READ) {
            FUZZ_CHECK(a.data[7] == CAN_ERR_NONE && answered == before[reg]);
        } else if (cmd == CAN_CMD_WRITE) {
            FUZZ_CHECK(a.data[7] == CAN_ERR_NONE && answered == value);
            written = reg;
        } else {
            FUZZ_CHECK(a.data[7] == CAN_ERR_CMD && answered == before[reg]);
        }
    } else {
        FUZZ_CHECK(sent.empty());
    }
    Snapshot expected = before;
    if (written >= 0) {
        expected[static_cast<size_t>(written)] = value;
    }
    FUZZ_CHECK(std::memcmp(regs, expected.data(), sizeof expected) == 0);
}

Snapshot SnapshotOf(const float* regs) {
    Snapshot s;
    std::memcpy(s.data(), regs, sizeof s);
    return s;
}

// The node's three banks pass exactly its broadcast, group and own
// point-to-point identifiers.
void CheckFilters() {
    const uint32_t ids[3] = {CAN_STD_ID_BROADCAST,
                             CAN_STD_ID_MULTICAST + static_cast<uint32_t>(CAN_ZYP_Dev_1.groupId),
                             CAN_STD_ID_P2P + static_cast<uint32_t>(CAN_ZYP_Dev_1.addr)};
    for (uint32_t bank = 1; bank <= 3; ++bank) {
        FUZZ_CHECK(g_bankSet[bank]);
        const CAN_FilterTypeDef& f = g_banks[bank];
        FUZZ_CHECK(f.FilterIdHigh == ((ids[bank - 1] << 5) & 0xFFFFU));
        FUZZ_CHECK(f.FilterMaskIdHigh == 0xFFFFU && f.FilterMaskIdLow == 0xFFFFU);
        FUZZ_CHECK(f.FilterFIFOAssignment == CAN_FILTER_FIFO1 &&
                   f.FilterActivation == CAN_FILTER_ENABLE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t addr = data[0];
    const uint8_t group = data[1];

    // Start-up as MainInit does it.
    for (uint32_t i = 0; i < RGF_SIZE; ++i) {
        rgf[i] = 1000.0F + static_cast<float>(i);
    }
    RGF_SYS_ADDR = static_cast<float>(addr);
    RGF_SYS_GROUP_ID = static_cast<float>(group);
    std::memset(g_banks, 0, sizeof g_banks);
    std::memset(g_bankSet, 0, sizeof g_bankSet);
    CAN_ZYP_Dev_1.addr = addr;
    CAN_ZYP_Dev_1.groupId = 0;
    MX_CAN_Init();
    HAL_CAN_MspInit(&hcan);
    FUZZ_CHECK(CAN_1_InitConfigStart() == 0);
    CAN_1_UpdateFilter(RGF_ToU8(RGF_SYS_ADDR), RGF_ToU8(RGF_SYS_GROUP_ID));
    CheckFilters();

    for (uint32_t i = 0; i < kGuard; ++i) {
        g_module.before[i] = kGuardBits;
        g_module.after[i] = kGuardBits;
    }
    for (uint32_t i = 0; i < CAN_ZYP_REG_COUNT; ++i) {
        g_module.file[i] = -1.0F - static_cast<float>(i);
    }
    CAN_ZYP_Dev module{ModuleTx, addr, group, __ZYP_UNLOCKED};

    for (size_t pos = 2; pos + 12 <= size; pos += 12) {
        const uint8_t* f = data + pos;
        const uint8_t flags = f[0];
        const uint32_t raw = (static_cast<uint32_t>(f[1]) << 8) | f[2];
        g_rxHeader = {};
        g_rxHeader.IDE = (flags & 1U) != 0U ? CAN_ID_EXT : CAN_ID_STD;
        g_rxHeader.StdId = g_rxHeader.IDE == CAN_ID_STD ? (raw & 0x7FFU) : 0U;
        g_rxHeader.ExtId = g_rxHeader.IDE == CAN_ID_EXT ? ((raw << 13) | f[3]) & 0x1FFFFFFFU : 0U;
        g_rxHeader.RTR = (flags & 4U) != 0U ? CAN_RTR_REMOTE : CAN_RTR_DATA;
        g_rxHeader.DLC = f[3] & 0x0FU;
        std::memcpy(g_rxData, f + 4, 8);
        g_rxPending = true;

        // Through the binding.
        const uint8_t nodeAddr = CAN_ZYP_Dev_1.addr;
        const uint8_t nodeGroup = CAN_ZYP_Dev_1.groupId;
        const Snapshot before = SnapshotOf(rgf);
        g_sent.clear();
        if ((flags & 2U) != 0U) {
            HAL_CAN_RxFifo1MsgPendingCallback(&hcan);
        } else {
            HAL_CAN_RxFifo0MsgPendingCallback(&hcan);
        }
        FUZZ_CHECK(!g_rxPending);
        const bool reaches = g_rxHeader.IDE == CAN_ID_STD && g_rxHeader.DLC >= 6U;
        if (reaches) {
            // A remote frame carries no bytes: the binding's buffer starts zeroed.
            uint8_t bytes[8] = {};
            if (g_rxHeader.RTR == CAN_RTR_DATA) {
                std::memcpy(bytes, g_rxData, 8);
            }
            CheckFrame(g_rxHeader.StdId, bytes, nodeAddr, nodeGroup, rgf, before, g_sent);
        } else {
            FUZZ_CHECK(g_sent.empty());
            FUZZ_CHECK(SnapshotOf(rgf) == before);
        }

        // The main loop follows a new address or group.
        CAN_1_UpdateFilter(RGF_ToU8(RGF_SYS_ADDR), RGF_ToU8(RGF_SYS_GROUP_ID));
        FUZZ_CHECK(CAN_ZYP_Dev_1.addr == RGF_ToU8(RGF_SYS_ADDR));
        FUZZ_CHECK(CAN_ZYP_Dev_1.groupId == RGF_ToU8(RGF_SYS_GROUP_ID));
        CheckFilters();

        // The module alone, with exactly the six bytes it may read.
        const uint32_t id = (flags & 8U) != 0U ? raw : (raw & 0x7FFU);
        uint8_t* six = g_six;
        std::memcpy(six, f + 4, 6);
        const Snapshot moduleBefore = SnapshotOf(g_module.file);
        g_moduleSent.clear();
        CAN_RX_Callback(&module, id, g_module.file, six);
        CheckFrame(id, six, module.addr, module.groupId, g_module.file, moduleBefore, g_moduleSent);
        for (uint32_t i = 0; i < kGuard; ++i) {
            FUZZ_CHECK(g_module.before[i] == kGuardBits && g_module.after[i] == kGuardBits);
        }
    }
    return 0;
}
