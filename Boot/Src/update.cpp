// The bootloader's update protocol: frames in, flash operations and answers
// out, all through the record. The frames and the statuses are in update.h.
#include "update.h"

namespace {

constexpr uint32_t kAreaBytes = UPDATE_APP_END - UPDATE_APP_BASE;
constexpr uint32_t kPages = kAreaBytes / UPDATE_PAGE_BYTES;
constexpr uint32_t kFramesPerBlock =
    (UPDATE_BLOCK_BYTES + UPDATE_FRAME_BYTES - 1U) / UPDATE_FRAME_BYTES;
constexpr uint32_t kBlocks = (UPDATE_IMAGE_MAX + UPDATE_BLOCK_BYTES - 1U) / UPDATE_BLOCK_BYTES;

static_assert(kAreaBytes % UPDATE_PAGE_BYTES == 0U && kPages <= 0xFFU);
static_assert(kAreaBytes <= 0xFFFFU, "info item 0 carries the area size in 2 bytes");
static_assert(UPDATE_IMAGE_MAX <= 0xFFFFFFU, "finish carries the length in 3 bytes");
static_assert(kFramesPerBlock <= 64U, "one bit per data frame in `received`");
static_assert(kBlocks <= sizeof(UPDATE_Dev::written) * 8U);
static_assert(sizeof(UPDATE_Dev::buf) == UPDATE_BLOCK_BYTES);

// CRC-32, reflected polynomial 0xEDB88320, four bits a step.
const uint32_t kCrcNibble[16] = {0x00000000U, 0x1DB71064U, 0x3B6E20C8U, 0x26D930ACU,
                                 0x76DC4190U, 0x6B6B51F4U, 0x4DB26158U, 0x5005713CU,
                                 0xEDB88320U, 0xF00F9344U, 0xD6D6A3E8U, 0xCB61B38CU,
                                 0x9B64C2B0U, 0x86D3D2D4U, 0xA00AE278U, 0xBDBDF21CU};

// One byte into the CRC register (kept inverted by the callers).
uint32_t CrcByte(uint32_t reg, uint8_t byte) {
    reg ^= byte;
    reg = (reg >> 4) ^ kCrcNibble[reg & 0xFU];
    return (reg >> 4) ^ kCrcNibble[reg & 0xFU];
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// Reads go through aligned words, so readWord never sees an odd address.
uint8_t FlashByte(const UPDATE_Dev* dev, uint32_t address) {
    return static_cast<uint8_t>(dev->readWord(address & ~3U) >> ((address & 3U) * 8U));
}

bool FlashEquals(const UPDATE_Dev* dev, uint32_t address, const uint8_t* data, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        if (FlashByte(dev, address + i) != data[i]) {
            return false;
        }
    }
    return true;
}

bool IsWritten(const UPDATE_Dev* dev, uint32_t block) {
    return (dev->written[block / 8U] >> (block % 8U)) & 1U;
}

void ClearSession(UPDATE_Dev* dev) {
    dev->erased = 0;
    dev->blockOpen = 0;
    dev->startRequested = 0;
    dev->block = 0;
    dev->blockLen = 0;
    dev->received = 0;
    for (uint8_t& w : dev->written) {
        w = 0;
    }
}

// The stack pointer word-aligned in RAM (the first push goes below it, so
// the end of RAM is fine and its start is not) and the reset handler a
// Thumb address inside the image's `length` bytes.
bool VectorsValid(const UPDATE_Dev* dev, uint32_t length) {
    const uint32_t sp = dev->readWord(UPDATE_APP_BASE);
    const uint32_t reset = dev->readWord(UPDATE_APP_BASE + 4U);
    const uint32_t entry = reset & ~1U;
    return sp > UPDATE_RAM_BASE && sp <= UPDATE_RAM_END && (sp & 3U) == 0U && (reset & 1U) != 0U &&
           entry >= UPDATE_APP_BASE && entry < UPDATE_APP_BASE + length;
}

uint8_t Erase(UPDATE_Dev* dev, uint8_t* pagesErased) {
    ClearSession(dev);
    uint32_t pages = 0;
    for (; pages < kPages; ++pages) {
        const uint32_t page = UPDATE_APP_BASE + pages * UPDATE_PAGE_BYTES;
        if (dev->erasePage(page) != 0U) {
            break;
        }
        // Checked, as programmed blocks are: the session relies on erased
        // half-words.
        uint32_t offset = 0;
        while (offset < UPDATE_PAGE_BYTES && dev->readWord(page + offset) == 0xFFFFFFFFU) {
            offset += 4U;
        }
        if (offset < UPDATE_PAGE_BYTES) {
            break;
        }
    }
    *pagesErased = static_cast<uint8_t>(pages);
    if (pages < kPages) {
        return UPDATE_ERR_FLASH;
    }
    dev->erased = 1;
    return UPDATE_OK;
}

uint8_t OpenBlock(UPDATE_Dev* dev, uint16_t block, uint16_t len) {
    // The block open before is dropped whatever the outcome, so that data
    // frames meant for a refused block never land in it.
    dev->blockOpen = 0;
    if (len == 0U || len > UPDATE_BLOCK_BYTES ||
        static_cast<uint32_t>(block) * UPDATE_BLOCK_BYTES + len > UPDATE_IMAGE_MAX) {
        return UPDATE_ERR_RANGE;
    }
    if (dev->erased == 0U) {
        return UPDATE_ERR_ORDER;
    }
    dev->block = block;
    dev->blockLen = len;
    dev->received = 0;
    dev->blockOpen = 1;
    return UPDATE_OK;
}

void Data(UPDATE_Dev* dev, const uint8_t* frame) {
    const uint32_t k = frame[1];
    const uint32_t offset = k * UPDATE_FRAME_BYTES;
    if (dev->blockOpen == 0U || offset >= dev->blockLen) {
        return;
    }
    for (uint32_t i = 0; i < UPDATE_FRAME_BYTES && offset + i < dev->blockLen; ++i) {
        dev->buf[offset + i] = frame[2 + i];
    }
    dev->received |= 1ULL << k;
}

// Half-word by half-word, an odd last byte padded with the erased value;
// then read back.
bool Program(UPDATE_Dev* dev, uint32_t address, const uint8_t* data, uint32_t len) {
    for (uint32_t i = 0; i < len; i += 2U) {
        const uint8_t high = i + 1U < len ? data[i + 1U] : 0xFFU;
        if (dev->programHalfWord(address + i, static_cast<uint16_t>(data[i] | (high << 8))) != 0U) {
            return false;
        }
    }
    return FlashEquals(dev, address, data, len);
}

uint8_t EndBlock(UPDATE_Dev* dev, uint16_t block, uint32_t crc, uint8_t* answerCrc) {
    if (dev->blockOpen == 0U || block != dev->block) {
        return UPDATE_ERR_ORDER;
    }
    dev->blockOpen = 0;
    const uint32_t len = dev->blockLen;
    const uint32_t address = UPDATE_APP_BASE + static_cast<uint32_t>(block) * UPDATE_BLOCK_BYTES;
    const uint64_t all = (1ULL << ((len + UPDATE_FRAME_BYTES - 1U) / UPDATE_FRAME_BYTES)) - 1U;
    uint8_t status = UPDATE_OK;
    if (dev->received != all) {
        status = UPDATE_ERR_MISSING;
    } else if (UPDATE_Crc32(0, dev->buf, len) != crc) {
        status = UPDATE_ERR_CRC;
    } else if (IsWritten(dev, block)) {
        // A block sent again, e.g. after its answer was lost.
        status = FlashEquals(dev, address, dev->buf, len) ? UPDATE_OK : UPDATE_ERR_WRITTEN;
    } else if (!Program(dev, address, dev->buf, len)) {
        status = UPDATE_ERR_FLASH;
    } else {
        dev->written[block / 8U] =
            static_cast<uint8_t>(dev->written[block / 8U] | 1U << (block % 8U));
    }
    Put32(answerCrc, UPDATE_FlashCrc32(dev, address, len));
    return status;
}

// Half-words that already hold their value are left alone, so that a finish
// repeated after a lost answer finds its trailer in place. The magic goes
// last: a trailer cut short by a power loss has none.
bool WriteTrailer(UPDATE_Dev* dev, const UPDATE_Trailer& t) {
    const uint32_t words[4] = {t.length, t.crc, t.version, t.magic};
    const uint32_t offsets[4] = {4U, 8U, 12U, 0U};
    for (uint32_t w = 0; w < 4U; ++w) {
        const uint32_t address = UPDATE_TRAILER_ADDR + offsets[w];
        for (uint32_t h = 0; h < 2U; ++h) {
            const uint16_t value = static_cast<uint16_t>(words[w] >> (16U * h));
            const uint16_t stored = static_cast<uint16_t>(dev->readWord(address) >> (16U * h));
            if (stored != value && dev->programHalfWord(address + 2U * h, value) != 0U) {
                return false;
            }
        }
    }
    for (uint32_t w = 0; w < 4U; ++w) {
        if (dev->readWord(UPDATE_TRAILER_ADDR + offsets[w]) != words[w]) {
            return false;
        }
    }
    return true;
}

uint8_t Finish(UPDATE_Dev* dev, uint32_t length, uint32_t crc) {
    dev->blockOpen = 0;
    if (length < 8U || length > UPDATE_IMAGE_MAX) {
        return UPDATE_ERR_RANGE;
    }
    for (uint32_t b = 0; b * UPDATE_BLOCK_BYTES < length; ++b) {
        if (!IsWritten(dev, b)) {
            return UPDATE_ERR_INCOMPLETE;
        }
    }
    if (!VectorsValid(dev, length)) {
        return UPDATE_ERR_VECTORS;
    }
    if (UPDATE_FlashCrc32(dev, UPDATE_APP_BASE, length) != crc) {
        return UPDATE_ERR_IMAGE_CRC;
    }
    UPDATE_Trailer t{};
    t.magic = UPDATE_TRAILER_MAGIC;
    t.length = length;
    t.crc = crc;
    t.version = length >= UPDATE_VERSION_OFFSET + 4U
                    ? dev->readWord(UPDATE_APP_BASE + UPDATE_VERSION_OFFSET)
                    : 0U;
    if (!WriteTrailer(dev, t)) {
        return UPDATE_ERR_FLASH;
    }
    dev->startRequested = 1;
    return UPDATE_OK;
}

void Info(const UPDATE_Dev* dev, uint8_t item, uint8_t* answer) {
    answer[2] = item;
    if (item == 0U) {
        answer[3] = dev->version;
        Put16(answer + 4, UPDATE_PAGE_BYTES);
        Put16(answer + 6, kAreaBytes);
        return;
    }
    if (item > 3U) {
        answer[1] = UPDATE_ERR_COMMAND;
        return;
    }
    UPDATE_Trailer t;
    const bool valid = UPDATE_ImageValid(dev, &t);
    if (item == 1U) {
        answer[3] = valid ? 1U : 0U;
        Put32(answer + 4, t.length);
    } else {
        Put32(answer + 4, item == 2U ? t.crc : t.version);
    }
}

}  // namespace

uint32_t UPDATE_Crc32(uint32_t crc, const uint8_t* data, uint32_t len) {
    uint32_t reg = ~crc;
    for (uint32_t i = 0; i < len; ++i) {
        reg = CrcByte(reg, data[i]);
    }
    return ~reg;
}

uint32_t UPDATE_FlashCrc32(const UPDATE_Dev* dev, uint32_t address, uint32_t len) {
    uint32_t reg = 0xFFFFFFFFU;
    uint32_t word = 0;
    for (uint32_t i = 0; i < len; ++i, ++address) {
        if (i == 0U || (address & 3U) == 0U) {
            word = dev->readWord(address & ~3U) >> ((address & 3U) * 8U);
        }
        reg = CrcByte(reg, static_cast<uint8_t>(word));
        word >>= 8;
    }
    return ~reg;
}

void UPDATE_Init(UPDATE_Dev* dev) {
    ClearSession(dev);
}

void UPDATE_Frame(UPDATE_Dev* dev, uint32_t stdId, const uint8_t* data, uint8_t len) {
    if (stdId != UPDATE_ID_REQUEST + dev->addr || len != 8U) {
        return;
    }
    uint8_t answer[8] = {data[0], UPDATE_OK, 0, 0, 0, 0, 0, 0};
    switch (data[0]) {
        case UPDATE_CMD_INFO:
            Info(dev, data[1], answer);
            break;
        case UPDATE_CMD_ERASE:
            answer[1] = Erase(dev, &answer[2]);
            break;
        case UPDATE_CMD_BLOCK:
            answer[1] = OpenBlock(dev, Get16(data + 1), Get16(data + 3));
            Put16(answer + 2, Get16(data + 1));
            break;
        case UPDATE_CMD_DATA:
            Data(dev, data);
            return;
        case UPDATE_CMD_END:
            answer[1] = EndBlock(dev, Get16(data + 1), Get32(data + 4), answer + 4);
            Put16(answer + 2, Get16(data + 1));
            break;
        case UPDATE_CMD_FINISH:
            answer[1] = Finish(dev, data[1] | (data[2] << 8) | (data[3] << 16), Get32(data + 4));
            break;
        default:
            answer[1] = UPDATE_ERR_COMMAND;
            break;
    }
    dev->send(UPDATE_ID_ANSWER + dev->addr, answer, 8);
}

bool UPDATE_ImageValid(const UPDATE_Dev* dev, UPDATE_Trailer* trailer) {
    UPDATE_Trailer t;
    t.magic = dev->readWord(UPDATE_TRAILER_ADDR);
    t.length = dev->readWord(UPDATE_TRAILER_ADDR + 4U);
    t.crc = dev->readWord(UPDATE_TRAILER_ADDR + 8U);
    t.version = dev->readWord(UPDATE_TRAILER_ADDR + 12U);
    const bool magic = t.magic == UPDATE_TRAILER_MAGIC;
    const bool valid = magic && t.length >= 8U && t.length <= UPDATE_IMAGE_MAX &&
                       VectorsValid(dev, t.length) &&
                       UPDATE_FlashCrc32(dev, UPDATE_APP_BASE, t.length) == t.crc;
    if (trailer != nullptr) {
        *trailer = magic ? t : UPDATE_Trailer{};
    }
    return valid;
}
