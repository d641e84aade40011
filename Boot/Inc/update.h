// Firmware update over CAN, the bootloader's side: the application area's
// layout, the update protocol's frames and the state machine that serves
// them. The bootloader sits at the start of flash and starts the application
// at UPDATE_APP_BASE; in update mode it answers these frames on the bus.
//
// Identifiers (standard, 11 bits), none of them used by the register
// protocol: requests to node N (its address switch, 0 to 15) on
// UPDATE_ID_REQUEST + N, its answers on UPDATE_ID_ANSWER + N. Every frame is
// 8 bytes, byte 0 the command; request bytes the command does not use are 0.
//
// clang-format off
// | Command     | Request bytes 1..7                 | Answer bytes 1..7                       |
// |-------------|------------------------------------|-----------------------------------------|
// | 0x01 info   | item (1)                           | status, item, then by item:             |
// |             |                                    | 0: the bootloader's version (1),        |
// |             |                                    |    page size (2), area size (2)         |
// |             |                                    | 1: valid (1), image length (4)          |
// |             |                                    | 2: 0, image CRC-32 (4)                  |
// |             |                                    | 3: 0, image version (4)                 |
// | 0x02 erase  | -                                  | status, pages erased (1)                |
// | 0x03 block  | block number (2), length (2,       | status, block number (2)                |
// |             | 1..256)                            |                                         |
// | 0x04 data   | frame index k (1), 6 bytes: the    | none                                    |
// |             | open block's bytes 6k..6k+5        |                                         |
// | 0x05 end    | block number (2), 0, CRC-32 of the | status, block number (2), CRC-32 of the |
// |             | block's bytes (4)                  | block as read back from flash (4)       |
// | 0x06 finish | image length (3), CRC-32 of the    | status; then the application starts     |
// |             | image (4)                          |                                         |
// clang-format on
//
// All numbers little-endian. Block n covers the image's bytes from n * 256;
// only the last block may be shorter. A block is programmed when its end
// frame finds every data frame received and their CRC right, and verified by
// reading it back; a lost frame or a wrong CRC leaves it unwritten and the
// tool sends it again. A block sent again after it was written is
// acknowledged if flash holds the same bytes. The finish frame checks the
// image's vector pair and its CRC over flash, then writes the trailer last.
//
// Erase clears the whole application area, trailer page included, so that
// a power cut at any later point leaves no valid image until a finish. A
// session starts with an erase: blocks before it are refused, and a power
// cut (or reset) forgets the session. A block frame closes the block open
// before it, also when it is refused. Data frames with no open block or an
// index beyond it are dropped; an end frame closes its block, whatever the
// status. Info items 1 to 3 report the trailer's fields when it carries the
// magic (also if the image fails its check: item 1 then says 0), else 0.
//
// The image's version is its word at UPDATE_VERSION_OFFSET: the first
// reserved slot of the Cortex-M3 vector table, which the application keeps
// for it (0 for an image too short to hold it). The finish frame copies it
// into the trailer.
#ifndef UPDATE_H
#define UPDATE_H

#include <cstdint>

#define UPDATE_ID_REQUEST 0x600U
#define UPDATE_ID_ANSWER 0x700U

#define UPDATE_FLASH_BASE 0x08000000U
#define UPDATE_APP_BASE 0x08006000U  // APPLICATION_ADDRESS
#define UPDATE_APP_END 0x08010000U   // end of the 64 KiB part
#define UPDATE_PAGE_BYTES 1024U
#define UPDATE_BLOCK_BYTES 256U
#define UPDATE_FRAME_BYTES 6U  // data bytes of a data frame
// The trailer: the last 16 bytes of the application area, written last.
#define UPDATE_TRAILER_ADDR (UPDATE_APP_END - 16U)
#define UPDATE_TRAILER_MAGIC 0x4B4C4556U  // "VELK" in memory order
#define UPDATE_IMAGE_MAX (UPDATE_TRAILER_ADDR - UPDATE_APP_BASE)
#define UPDATE_VERSION_OFFSET 0x1CU  // the image's version word
#define UPDATE_RAM_BASE 0x20000000U
#define UPDATE_RAM_END 0x20005000U  // 20 KiB

#define UPDATE_CMD_INFO 0x01U
#define UPDATE_CMD_ERASE 0x02U
#define UPDATE_CMD_BLOCK 0x03U
#define UPDATE_CMD_DATA 0x04U
#define UPDATE_CMD_END 0x05U
#define UPDATE_CMD_FINISH 0x06U

// Answer status.
#define UPDATE_OK 0U
#define UPDATE_ERR_COMMAND 1U      // unknown command or item
#define UPDATE_ERR_RANGE 2U        // block or image beyond the area, block length not 1..256
#define UPDATE_ERR_ORDER 3U        // no erase yet, or an end frame for a block not open
#define UPDATE_ERR_MISSING 4U      // a data frame of the block is missing
#define UPDATE_ERR_CRC 5U          // the block's bytes do not match its CRC
#define UPDATE_ERR_FLASH 6U        // erase or programming failed, or read back wrong
#define UPDATE_ERR_VECTORS 7U      // no valid vector pair at the start of the image
#define UPDATE_ERR_IMAGE_CRC 8U    // the image in flash does not match its CRC
#define UPDATE_ERR_WRITTEN 9U      // the block was written before with other bytes
#define UPDATE_ERR_INCOMPLETE 10U  // finish before every block of the image was written

// The trailer as it lies in flash.
struct UPDATE_Trailer {
    uint32_t magic;    // UPDATE_TRAILER_MAGIC
    uint32_t length;   // bytes of the image from UPDATE_APP_BASE
    uint32_t crc;      // CRC-32 of those bytes
    uint32_t version;  // the application's version
};

struct UPDATE_Dev {
    uint8_t addr;     // node address
    uint8_t version;  // the bootloader's version
    // Board operations. Addresses are absolute flash addresses.
    uint8_t (*erasePage)(uint32_t address);                             // 0 done
    uint8_t (*programHalfWord)(uint32_t address, uint16_t value);       // 0 done
    uint32_t (*readWord)(uint32_t address);                             // any address
    uint8_t (*send)(uint32_t stdId, const uint8_t* data, uint8_t len);  // queue a frame
    // Session state, in RAM: a power cut loses it, and the next session
    // starts again from the erase.
    uint8_t erased;          // the area was erased in this session
    uint8_t blockOpen;       // a block is open for data frames
    uint8_t startRequested;  // finish accepted: start the application once
                             // the answer has left
    uint16_t block;          // the open block's number
    uint16_t blockLen;       // its length
    uint64_t received;       // its data frames received, bit k frame k
    uint8_t written[(UPDATE_IMAGE_MAX + UPDATE_BLOCK_BYTES - 1U) / UPDATE_BLOCK_BYTES / 8U + 1U];
    uint8_t buf[UPDATE_BLOCK_BYTES];
};

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32): start with crc = 0 and
// feed the bytes in pieces, passing each result on.
uint32_t UPDATE_Crc32(uint32_t crc, const uint8_t* data, uint32_t len);
// The same over flash, read through the record's readWord.
uint32_t UPDATE_FlashCrc32(const UPDATE_Dev* dev, uint32_t address, uint32_t len);

// Forget the session (at start-up).
void UPDATE_Init(UPDATE_Dev* dev);
// One received frame: frames not addressed to this node's request
// identifier, and frames of another length than 8 bytes, are ignored (no
// answer). Answers go out through `send` before this returns.
void UPDATE_Frame(UPDATE_Dev* dev, uint32_t stdId, const uint8_t* data, uint8_t len);
// The application area holds a valid image: a trailer with the magic, a
// length of 8 to UPDATE_IMAGE_MAX bytes, a vector pair whose stack pointer is
// word-aligned in (UPDATE_RAM_BASE, UPDATE_RAM_END] and whose reset handler
// has the Thumb bit set and lies inside the image, and the image's CRC-32
// over flash equal to the trailer's. Fills `trailer`, when not null, with the
// trailer as stored if it carries the magic, else with zeros.
bool UPDATE_ImageValid(const UPDATE_Dev* dev, UPDATE_Trailer* trailer);

#endif
