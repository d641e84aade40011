// The application of the bootloader and application pair, linked at
// 0x08006000 and started by the bootloader: it unmasks the interrupts the
// hand-off left masked, shows its version and CRC in registers 16 to 18 (read
// from its trailer), and acts on the reset registers: RGF_UPDATE_RST = 1
// leaves the boot marker for the bootloader and resets into it,
// RGF_SOFTWARE_RST = 1 resets the node. Each answers on the bus first, and
// each is refused while a move runs.
#include <cstring>

#include "HW_RESET_ZYP.h"
#include "can.h"
#include "main.h"
#include "motor.h"
#include "rgf.h"

namespace {

// The trailer the bootloader checks, in the last 16 bytes of flash.
constexpr uint32_t kTrailer = 0x0800FFF0U;
constexpr uint32_t kTrailerMagic = 0x4B4C4556U;
// The backup data register that carries the boot marker across the reset.
constexpr uint32_t kBootMarkerRegister = 1U;
// Time for the answer to the register write to leave its mailbox.
constexpr uint32_t kAnswerWaitMs = 10U;
constexpr uint8_t kRegSoftwareRst = 4U;  // RGF_SOFTWARE_RST
constexpr uint8_t kRegUpdateRst = 5U;    // RGF_UPDATE_RST

void AnswersSent(void) {
    (void)PLATFORM_CAN_WaitTransmitted(kAnswerWaitMs);
}

}  // namespace

void NodeImage_Start(void) {
    APP_StartupInit();
    if (PLATFORM_ReadWord(kTrailer) == kTrailerMagic) {
        const uint32_t crc = PLATFORM_ReadWord(kTrailer + 8U);
        RGF_APP_VERSION = static_cast<float>(PLATFORM_ReadWord(kTrailer + 12U));
        RGF_APP_CRC_HIGH = static_cast<float>(crc >> 16);
        RGF_APP_CRC_LOW = static_cast<float>(crc & 0xFFFFU);
    }
}

void NodeImage_Cycle(void) {
    // A reset stops the motor dead wherever it is: while a move runs, each
    // is refused.
    const bool update = RGF_UPDATE_RST == 1.0f && !MSSTC_1_RefusedWhileMoving(kRegUpdateRst);
    const bool reset = RGF_SOFTWARE_RST == 1.0f && !MSSTC_1_RefusedWhileMoving(kRegSoftwareRst);
    if (update) {
        AnswersSent();
        if (PLATFORM_BKP_Write(kBootMarkerRegister, __ZYP_BL_UPDATE) == HAL_OK) {
            PLATFORM_SystemReset();
        }
        RGF_UPDATE_RST = 0.0f;  // the marker could not be left: no update
    } else if (reset) {
        AnswersSent();
        PLATFORM_SystemReset();
    }
}
