// The application images the twin can run. The twin cannot execute the
// chip's code: its build of the pair's application is one program for the
// PC, which takes its version from the trailer as the chip's build does. An
// image of that program is made here: a valid vector pair, the version in
// the vector table's first reserved word, a name and bytes that follow from
// the version, the length of a real image, then the trailer. A bootloader
// that starts the application hands over to this program only if the
// application area holds exactly such an image; any other bytes would be
// code the twin cannot run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update.h"  // the application area, its trailer and CRC-32

namespace vsim {

constexpr uint32_t kAppBase = UPDATE_APP_BASE;
constexpr uint32_t kTrailerAddr = UPDATE_TRAILER_ADDR;
constexpr uint32_t kTrailerMagic = UPDATE_TRAILER_MAGIC;
// About the size of the chip's own application, so that an update of the
// twin takes the time of a real one.
constexpr uint32_t kTwinImageBytes = 22876U;

// The twin's application image of this version, with its 16-byte trailer
// (magic, length, CRC-32, version), as the build writes velkor-app.bin.
std::vector<uint8_t> TwinAppImage(uint32_t version);

struct TwinApp {
    uint32_t version;
    uint32_t length;
    uint32_t crc;
};
// The application in a board's flash (64 KiB from 0x08000000), started at
// `entry`: the image if it is one of the twin's, else nothing, with one line
// in *why saying what the area holds.
std::optional<TwinApp> FindTwinApp(const uint8_t* flash, uint32_t entry, std::string* why);

}  // namespace vsim
