#include "twin_image.h"

#include <cstdio>
#include <cstring>

namespace vsim {

namespace {

constexpr uint32_t kStackTop = 0x20005000U;
constexpr uint32_t kEntry = kAppBase + 0x101U;  // a Thumb address in the area
constexpr uint32_t kVersionOffset = UPDATE_VERSION_OFFSET;
constexpr uint32_t kNameOffset = 0x20U;
constexpr char kName[] = "velkor twin application";

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);  // the host is little-endian, as the chip
    return v;
}

// The image without its trailer.
std::vector<uint8_t> Body(uint32_t version) {
    std::vector<uint8_t> b(kTwinImageBytes);
    Put32(b, 0, kStackTop);
    for (size_t v = 4; v < kVersionOffset; v += 4) {
        Put32(b, v, kEntry);  // reset and the fault vectors
    }
    Put32(b, kVersionOffset, version);
    std::memcpy(&b[kNameOffset], kName, sizeof kName);
    // The rest follows from the version (xorshift32), so that every version
    // has bytes and a CRC of its own.
    uint32_t x = 0x9E3779B9U ^ version;
    for (size_t i = kNameOffset + sizeof kName; i < b.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

std::vector<uint8_t> TwinAppImage(uint32_t version) {
    std::vector<uint8_t> b = Body(version);
    const uint32_t crc = UPDATE_Crc32(0U, b.data(), static_cast<uint32_t>(b.size()));
    const size_t at = b.size();
    b.resize(at + 16U);
    Put32(b, at, kTrailerMagic);
    Put32(b, at + 4, kTwinImageBytes);
    Put32(b, at + 8, crc);
    Put32(b, at + 12, version);
    return b;
}

std::optional<TwinApp> FindTwinApp(const uint8_t* flash, uint32_t entry, std::string* why) {
    const uint8_t* area = flash + (kAppBase - UPDATE_FLASH_BASE);
    const uint8_t* trailer = flash + (kTrailerAddr - UPDATE_FLASH_BASE);
    const uint32_t version = Get32(area + kVersionOffset);
    const TwinApp app{version, Get32(trailer + 4), Get32(trailer + 8)};
    const std::string what = "version " + std::to_string(app.version) + ", " +
                             std::to_string(app.length) + " bytes, CRC " + Hex(app.crc);
    if (Get32(trailer) != kTrailerMagic) {
        *why = "the application area holds no image with a trailer";
        return std::nullopt;
    }
    if (app.length != kTwinImageBytes ||
        std::memcmp(area, Body(version).data(), kTwinImageBytes) != 0) {
        *why = "the image in the application area (" + what +
               ") is not one of the twin's builds: it would be code the twin cannot run";
        return std::nullopt;
    }
    if (entry != kEntry) {
        *why = "the jump went to " + Hex(entry) + ", not to the image's entry " + Hex(kEntry);
        return std::nullopt;
    }
    return app;
}

}  // namespace vsim
