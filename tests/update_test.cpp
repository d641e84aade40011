#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "update.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddr = 5;
constexpr uint8_t kBootVersion = 3;
constexpr uint8_t kNoAnswer = 0xFF;  // the tool's status when the node stays silent
constexpr uint32_t kPages = (UPDATE_APP_END - UPDATE_APP_BASE) / UPDATE_PAGE_BYTES;

// The 64 KiB part's flash. Erased bytes read 0xFF; programming a half-word
// that does not read 0xFFFF fails and changes nothing, as the chip's PGERR.
// `budget` counts erases and half-word programs until the power fails: the
// operation that finds it spent does nothing, and the node is dead until
// Node::PowerOn.
struct FakeFlash {
    static constexpr uint32_t kBytes = 64 * 1024;
    std::array<uint8_t, kBytes> mem;
    long budget = -1;  // -1: no power cut
    bool powerLost = false;
    uint32_t failErase = 0;    // this page's erase fails
    uint32_t failProgram = 0;  // programming this half-word fails
    uint32_t weakCell = 0;     // this half-word's bit 0 reads back inverted

    FakeFlash() { mem.fill(0xFF); }

    bool Powered() {
        if (budget == 0) {
            powerLost = true;
        }
        if (powerLost) {
            return false;
        }
        if (budget > 0) {
            --budget;
        }
        return true;
    }
    // Offset of a write the bootloader may make: inside the application area.
    static uint32_t WriteOffset(uint32_t address, uint32_t bytes) {
        EXPECT_GE(address, UPDATE_APP_BASE);
        EXPECT_LE(address + bytes, UPDATE_APP_END);
        return address - UPDATE_FLASH_BASE;
    }
    uint8_t ErasePage(uint32_t address) {
        EXPECT_EQ(address % UPDATE_PAGE_BYTES, 0U);
        const uint32_t at = WriteOffset(address, UPDATE_PAGE_BYTES);
        if (!Powered() || address == failErase) {
            return 1;
        }
        std::fill_n(mem.begin() + at, UPDATE_PAGE_BYTES, 0xFF);
        return 0;
    }
    uint8_t Program(uint32_t address, uint16_t value) {
        EXPECT_EQ(address % 2U, 0U);
        const uint32_t at = WriteOffset(address, 2);
        if (!Powered() || address == failProgram || mem[at] != 0xFF || mem[at + 1] != 0xFF) {
            return 1;
        }
        mem[at] = static_cast<uint8_t>(address == weakCell ? value ^ 1U : value);
        mem[at + 1] = static_cast<uint8_t>(value >> 8);
        return 0;
    }
    uint32_t Read(uint32_t address) const {
        const uint32_t at = address - UPDATE_FLASH_BASE;
        if (address < UPDATE_FLASH_BASE || at + 4 > kBytes) {
            ADD_FAILURE() << "read outside flash at 0x" << std::hex << address;
            return 0;
        }
        uint32_t word = 0;
        std::memcpy(&word, &mem[at], 4);
        return word;
    }
    void Store(uint32_t address, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), mem.begin() + (address - UPDATE_FLASH_BASE));
    }
    Bytes Load(uint32_t address, size_t len) const {
        const auto from = mem.begin() + (address - UPDATE_FLASH_BASE);
        return Bytes(from, from + static_cast<long>(len));
    }
};

struct Frame {
    uint32_t id;
    Bytes bytes;
};

FakeFlash* g_flash;
std::vector<Frame> g_sent;

// One node: flash that outlives power cuts, and the record in RAM that does not.
struct Node {
    FakeFlash flash;
    UPDATE_Dev dev;

    Node() {
        g_flash = &flash;
        PowerOn();
    }
    // RAM comes up holding anything: Init must forget the whole session.
    void PowerOn() {
        flash.powerLost = false;
        flash.budget = -1;
        std::memset(&dev, 0xA5, sizeof dev);
        dev.addr = kAddr;
        dev.version = kBootVersion;
        dev.erasePage = [](uint32_t a) { return g_flash->ErasePage(a); };
        dev.programHalfWord = [](uint32_t a, uint16_t v) { return g_flash->Program(a, v); };
        dev.readWord = [](uint32_t a) { return g_flash->Read(a); };
        dev.send = [](uint32_t id, const uint8_t* data, uint8_t len) {
            g_sent.push_back({id, Bytes(data, data + len)});
            return uint8_t{0};
        };
        UPDATE_Init(&dev);
    }
    // The frame is copied into a buffer of exactly `bytes.size()`, so the
    // sanitizers see a read past a short frame.
    std::vector<Frame> Deliver(uint32_t id, const Bytes& bytes) {
        g_sent.clear();
        if (flash.powerLost) {
            return {};
        }
        UPDATE_Frame(&dev, id, bytes.data(), static_cast<uint8_t>(bytes.size()));
        if (flash.powerLost) {
            return {};
        }
        for (const Frame& f : g_sent) {
            EXPECT_EQ(f.id, UPDATE_ID_ANSWER + kAddr);
            EXPECT_EQ(f.bytes.size(), 8U);
            EXPECT_TRUE(!bytes.empty() && f.bytes[0] == bytes[0]) << "answer to another command";
        }
        return g_sent;
    }
    bool Valid(UPDATE_Trailer* t = nullptr) const { return UPDATE_ImageValid(&dev, t); }
};

uint32_t Crc(const Bytes& b) {
    return UPDATE_Crc32(0, b.data(), static_cast<uint32_t>(b.size()));
}

void PutWord(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t GetWord(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

constexpr uint32_t kSp = UPDATE_RAM_END;
constexpr uint32_t kReset = UPDATE_APP_BASE + 0x101;

// An application image: random bytes behind its vector pair and version.
Bytes MakeImage(size_t len, uint32_t seed, uint32_t sp = kSp, uint32_t reset = kReset) {
    std::mt19937 rng(seed);
    Bytes b(len);
    for (uint8_t& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    PutWord(b, 0, sp);
    PutWord(b, 4, reset);
    PutWord(b, UPDATE_VERSION_OFFSET, 0x00010000U + seed);
    return b;
}

// Three images: odd and even lengths, short last blocks, and the largest.
const Bytes kImageA = MakeImage(3000, 1);
const Bytes kImageB = MakeImage(5001, 2);
const Bytes kImageC = MakeImage(UPDATE_IMAGE_MAX, 3);

// What a tool sends, and how it reacts to the answers.
struct Tool {
    explicit Tool(Node& n) : node(n) {}
    Node& node;
    // Before each attempt at a block: may drop, repeat or alter its frames
    // and the CRC its end frame claims.
    struct Attempt {
        uint16_t block;
        int number;
        std::vector<Bytes> data;
        uint32_t crc;
    };
    std::function<void(Attempt&)> tamper = [](Attempt&) {};
    std::function<void(uint16_t)> afterBlock = [](uint16_t) {};
    std::vector<uint8_t> endStatuses;

    // A request to this node; returns its single answer, empty when none.
    Bytes Ask(Bytes req) {
        req.resize(8, 0);
        const std::vector<Frame> answers = node.Deliver(UPDATE_ID_REQUEST + kAddr, req);
        EXPECT_LE(answers.size(), 1U);
        return answers.empty() ? Bytes{} : answers[0].bytes;
    }
    static uint8_t Status(const Bytes& answer) { return answer.empty() ? kNoAnswer : answer[1]; }
    static void ExpectZeroFrom(const Bytes& answer, size_t from) {
        for (size_t i = from; i < answer.size(); ++i) {
            EXPECT_EQ(answer[i], 0) << "unused answer byte " << i;
        }
    }

    Bytes Info(uint8_t item) { return Ask({UPDATE_CMD_INFO, item}); }
    uint8_t Erase() {
        const Bytes a = Ask({UPDATE_CMD_ERASE});
        if (Status(a) == UPDATE_OK) {
            EXPECT_EQ(a[2], kPages);
        }
        ExpectZeroFrom(a, 3);
        return Status(a);
    }
    uint8_t Block(uint16_t n, uint16_t len) {
        const Bytes a =
            Ask({UPDATE_CMD_BLOCK, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
        if (!a.empty()) {
            EXPECT_EQ(a[2] | a[3] << 8, n);
        }
        ExpectZeroFrom(a, 4);
        return Status(a);
    }
    // The end frame's answer: status, and the CRC of the block in flash.
    Bytes End(uint16_t n, uint32_t crc) {
        const Bytes a = Ask({UPDATE_CMD_END, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             0, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                             static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)});
        if (!a.empty()) {
            EXPECT_EQ(a[2] | a[3] << 8, n);
        }
        return a;
    }
    uint8_t Finish(uint32_t len, uint32_t crc) {
        const Bytes a = Ask({UPDATE_CMD_FINISH, static_cast<uint8_t>(len),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                             static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)});
        ExpectZeroFrom(a, 2);
        return Status(a);
    }
    static Bytes DataFrame(uint8_t k, const Bytes& six) {
        Bytes f{UPDATE_CMD_DATA, k};
        f.insert(f.end(), six.begin(), six.end());
        f.resize(8, 0);
        return f;
    }

    // Block n of the image: block frame, data frames, end frame. Returns the
    // status of the block frame when it fails, else of the end frame.
    uint8_t SendBlock(const Bytes& image, uint16_t n, int number = 0) {
        const size_t from = size_t{n} * UPDATE_BLOCK_BYTES;
        const size_t len = std::min<size_t>(UPDATE_BLOCK_BYTES, image.size() - from);
        const Bytes bytes(image.begin() + static_cast<long>(from),
                          image.begin() + static_cast<long>(from + len));
        Attempt at{n, number, {}, Crc(bytes)};
        for (size_t k = 0; k * UPDATE_FRAME_BYTES < len; ++k) {
            const size_t end = std::min(len, (k + 1) * UPDATE_FRAME_BYTES);
            at.data.push_back(
                DataFrame(static_cast<uint8_t>(k), Bytes(bytes.begin() + static_cast<long>(k * 6),
                                                         bytes.begin() + static_cast<long>(end))));
        }
        tamper(at);
        const uint8_t opened = Block(n, static_cast<uint16_t>(len));
        if (opened != UPDATE_OK) {
            return opened;
        }
        for (const Bytes& f : at.data) {
            EXPECT_TRUE(Ask(f).empty()) << "a data frame was answered";
        }
        const Bytes a = End(n, at.crc);
        endStatuses.push_back(Status(a));
        if (Status(a) == UPDATE_OK) {
            EXPECT_EQ(GetWord(a, 4), Crc(bytes)) << "block " << n << " in flash";
        }
        return Status(a);
    }

    // The whole transfer, as a tool runs it: blocks that come back missing
    // a frame or with a wrong CRC are sent again, other errors stop it.
    uint8_t Update(const Bytes& image, uint32_t crc) {
        const Bytes info = Info(0);
        if (info.empty()) {
            return kNoAnswer;
        }
        EXPECT_EQ(info[1], UPDATE_OK);
        EXPECT_EQ(info[3], kBootVersion);
        EXPECT_EQ(info[4] | info[5] << 8, UPDATE_PAGE_BYTES);
        EXPECT_EQ(info[6] | info[7] << 8, UPDATE_APP_END - UPDATE_APP_BASE);
        if (const uint8_t s = Erase(); s != UPDATE_OK) {
            return s;
        }
        const size_t blocks = (image.size() + UPDATE_BLOCK_BYTES - 1) / UPDATE_BLOCK_BYTES;
        for (uint16_t n = 0; n < blocks; ++n) {
            uint8_t s = kNoAnswer;
            for (int number = 0; number < 3; ++number) {
                s = SendBlock(image, n, number);
                if (s != UPDATE_ERR_MISSING && s != UPDATE_ERR_CRC) {
                    break;
                }
            }
            if (s != UPDATE_OK) {
                return s;
            }
            afterBlock(n);
        }
        return Finish(static_cast<uint32_t>(image.size()), crc);
    }
    uint8_t Update(const Bytes& image) { return Update(image, Crc(image)); }
};

// Half-word programs for an image's blocks.
long HalfWords(const Bytes& image) {
    long n = 0;
    for (size_t from = 0; from < image.size(); from += UPDATE_BLOCK_BYTES) {
        n += static_cast<long>((std::min<size_t>(UPDATE_BLOCK_BYTES, image.size() - from) + 1) / 2);
    }
    return n;
}

// The node holds `image` as its valid application, the trailer and the
// info items say so, and the start was requested when `started`.
void ExpectInstalled(Node& node, const Bytes& image, bool started) {
    UPDATE_Trailer t;
    ASSERT_TRUE(node.Valid(&t));
    EXPECT_EQ(t.magic, UPDATE_TRAILER_MAGIC);
    EXPECT_EQ(t.length, image.size());
    EXPECT_EQ(t.crc, Crc(image));
    EXPECT_EQ(t.version, GetWord(image, UPDATE_VERSION_OFFSET));
    EXPECT_TRUE(node.flash.Load(UPDATE_APP_BASE, image.size()) == image);
    EXPECT_EQ(node.dev.startRequested != 0, started);
    Tool tool{node};
    const Bytes item1 = tool.Info(1);
    EXPECT_EQ(Bytes(item1.begin(), item1.begin() + 4), (Bytes{UPDATE_CMD_INFO, UPDATE_OK, 1, 1}));
    EXPECT_EQ(GetWord(item1, 4), image.size());
    EXPECT_EQ(GetWord(tool.Info(2), 4), Crc(image));
    EXPECT_EQ(GetWord(tool.Info(3), 4), GetWord(image, UPDATE_VERSION_OFFSET));
}

TEST(UpdateCrc, KnownValuesWholeAndInPieces) {
    const struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000U},
        {"a", 0xE8B7BE43U},
        {"123456789", 0xCBF43926U},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339U},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
        const auto n = static_cast<uint32_t>(c.text.size());
        EXPECT_EQ(UPDATE_Crc32(0, p, n), c.crc) << c.text;
        EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, p, n / 3), p + n / 3, n - n / 3), c.crc) << c.text;
    }
}

// Over flash from any address for any length: the bytes in memory order.
TEST(UpdateCrc, FlashCrcMatchesTheBytesAtAnyAlignment) {
    Node node;
    node.flash.Store(UPDATE_APP_BASE, kImageA);
    for (uint32_t start : {0U, 1U, 2U, 3U}) {
        for (uint32_t len : {0U, 1U, 3U, 4U, 5U, 9U, 1000U}) {
            const Bytes bytes(kImageA.begin() + start, kImageA.begin() + start + len);
            EXPECT_EQ(UPDATE_FlashCrc32(&node.dev, UPDATE_APP_BASE + start, len), Crc(bytes))
                << "from +" << start << ", " << len << " bytes";
        }
    }
}

// The fake refuses a second program of a half-word, as the chip does: the
// edge cases below rely on it.
TEST(UpdateFakeFlash, ProgramsOnlyErasedHalfWords) {
    FakeFlash f;
    EXPECT_EQ(f.Program(UPDATE_APP_BASE, 0x1234), 0);
    EXPECT_EQ(f.Program(UPDATE_APP_BASE, 0x1234), 1);
    EXPECT_EQ(f.Program(UPDATE_APP_BASE, 0x0000), 1);
    EXPECT_EQ(f.Program(UPDATE_APP_BASE + 2, 0xFFFF), 0);
    EXPECT_EQ(f.Program(UPDATE_APP_BASE + 2, 0xABCD), 0);
    EXPECT_EQ(f.Read(UPDATE_APP_BASE), 0xABCD1234U);
    EXPECT_EQ(f.ErasePage(UPDATE_APP_BASE), 0);
    EXPECT_EQ(f.Read(UPDATE_APP_BASE), 0xFFFFFFFFU);
}

enum class Holds { kOld, kNew, kNothing };

struct EdgeCase {
    const char* name;
    bool installed;  // image A installed and the node reset before the case
    std::function<void(Node&, Tool&)> run;
    bool powerCut;  // the power fails in `run`; the node starts again after it
    Holds holds;    // A (not started), B (started) or no valid image
};

// Each case from a node holding image A or nothing; then what the node
// holds, and a full update to image C that must succeed.
TEST(UpdateProtocol, EdgeCasesThenAFullUpdate) {
    const auto powerCutAt = [](long operations) {
        return [operations](Node& n, Tool& t) {
            n.flash.budget = operations;
            EXPECT_EQ(t.Update(kImageB), kNoAnswer);
        };
    };
    const long erase = kPages;
    const long image = erase + HalfWords(kImageB);
    const EdgeCase cases[] = {
        {"erased flash at start-up", false,
         [](Node&, Tool& t) {
             for (uint8_t item : {1, 2, 3}) {
                 EXPECT_EQ(t.Info(item), (Bytes{UPDATE_CMD_INFO, UPDATE_OK, item, 0, 0, 0, 0, 0}));
             }
         },
         false, Holds::kNothing},
        {"frames for another node, on other identifiers, of another length", true,
         [](Node& n, Tool&) {
             const Bytes erase{UPDATE_CMD_ERASE, 0, 0, 0, 0, 0, 0, 0};
             const Bytes info{UPDATE_CMD_INFO, 0, 0, 0, 0, 0, 0, 0};
             for (uint32_t id : {UPDATE_ID_REQUEST + kAddr + 1, UPDATE_ID_REQUEST + kAddr - 1,
                                 UPDATE_ID_ANSWER + kAddr, UPDATE_ID_REQUEST}) {
                 EXPECT_TRUE(n.Deliver(id, erase).empty()) << std::hex << id;
                 EXPECT_TRUE(n.Deliver(id, info).empty()) << std::hex << id;
             }
             for (size_t len : {0, 1, 7}) {
                 EXPECT_TRUE(
                     n.Deliver(UPDATE_ID_REQUEST + kAddr, Bytes(erase.begin(), erase.begin() + len))
                         .empty())
                     << len;
             }
         },
         false, Holds::kOld},
        {"a lost data frame, also the last of the image", true,
         [](Node&, Tool& t) {
             const uint16_t last = static_cast<uint16_t>(kImageB.size() / UPDATE_BLOCK_BYTES);
             t.tamper = [last](Tool::Attempt& a) {
                 if (a.number == 0 && (a.block == 1 || a.block == last)) {
                     a.data.erase(a.block == 1 ? a.data.begin() + 5 : a.data.end() - 1);
                 }
             };
             EXPECT_EQ(t.Update(kImageB), UPDATE_OK);
             EXPECT_EQ(std::count(t.endStatuses.begin(), t.endStatuses.end(), UPDATE_ERR_MISSING),
                       2);
         },
         false, Holds::kNew},
        {"repeated and reordered data frames, a repeated block", true,
         [](Node&, Tool& t) {
             t.tamper = [](Tool::Attempt& a) {
                 if (a.block == 0) {
                     a.data.push_back(a.data[3]);
                 }
                 if (a.block == 1) {
                     std::reverse(a.data.begin(), a.data.end());
                 }
             };
             t.afterBlock = [&t](uint16_t n) {
                 if (n == 2) {
                     EXPECT_EQ(t.SendBlock(kImageB, 2), UPDATE_OK);
                 }
             };
             EXPECT_EQ(t.Update(kImageB), UPDATE_OK);
         },
         false, Holds::kNew},
        {"a written block sent again with other bytes", true,
         [](Node&, Tool& t) {
             t.afterBlock = [&t](uint16_t n) {
                 if (n == 2) {
                     Bytes other = kImageB;
                     other[2 * UPDATE_BLOCK_BYTES + 10] ^= 0x40;
                     EXPECT_EQ(t.SendBlock(other, 2), UPDATE_ERR_WRITTEN);
                 }
             };
             EXPECT_EQ(t.Update(kImageB), UPDATE_OK);
         },
         false, Holds::kNew},
        {"a wrong block CRC, a byte changed on the way", true,
         [](Node&, Tool& t) {
             t.tamper = [](Tool::Attempt& a) {
                 if (a.number == 0 && a.block == 1) {
                     a.crc ^= 1;
                 }
                 if (a.number == 0 && a.block == 4) {
                     a.data[7][4] ^= 0x01;
                 }
             };
             EXPECT_EQ(t.Update(kImageB), UPDATE_OK);
             EXPECT_EQ(std::count(t.endStatuses.begin(), t.endStatuses.end(), UPDATE_ERR_CRC), 2);
         },
         false, Holds::kNew},
        {"an image too large", true,
         [](Node&, Tool& t) {
             EXPECT_EQ(t.Update(MakeImage(UPDATE_IMAGE_MAX + 1, 4)), UPDATE_ERR_RANGE);
             const uint16_t last = UPDATE_IMAGE_MAX / UPDATE_BLOCK_BYTES;
             const uint16_t tail = UPDATE_IMAGE_MAX % UPDATE_BLOCK_BYTES;
             EXPECT_EQ(t.Block(last, tail + 1), UPDATE_ERR_RANGE);
             EXPECT_EQ(t.Block(last + 1, 1), UPDATE_ERR_RANGE);
             EXPECT_EQ(t.Block(0xFFFF, UPDATE_BLOCK_BYTES), UPDATE_ERR_RANGE);
             EXPECT_EQ(t.Block(0, UPDATE_BLOCK_BYTES + 1), UPDATE_ERR_RANGE);
             EXPECT_EQ(t.Block(0, 0), UPDATE_ERR_RANGE);
             EXPECT_EQ(t.Block(last, tail), UPDATE_OK);
             for (uint32_t len : {UPDATE_IMAGE_MAX + 1, 0xFFFFFFU, 7U, 0U}) {
                 EXPECT_EQ(t.Finish(len, 0), UPDATE_ERR_RANGE) << len;
             }
         },
         false, Holds::kNothing},
        {"a wrong image CRC at finish", true,
         [](Node& n, Tool& t) {
             EXPECT_EQ(t.Update(kImageB, Crc(kImageB) ^ 0x80000000U), UPDATE_ERR_IMAGE_CRC);
             EXPECT_EQ(n.flash.Read(UPDATE_TRAILER_ADDR), 0xFFFFFFFFU);
         },
         false, Holds::kNothing},
        {"no valid vector pair", true,
         [](Node&, Tool& t) {
             EXPECT_EQ(t.Update(MakeImage(kImageB.size(), 2, 0xFFFFFFFFU, 0xFFFFFFFFU)),
                       UPDATE_ERR_VECTORS);
         },
         false, Holds::kNothing},
        {"frames out of order, unknown commands", true,
         [](Node& n, Tool& t) {
             EXPECT_EQ(t.Block(0, UPDATE_BLOCK_BYTES), UPDATE_ERR_ORDER);
             EXPECT_TRUE(t.Ask(Tool::DataFrame(0, {1, 2, 3, 4, 5, 6})).empty());
             EXPECT_EQ(Tool::Status(t.End(0, 0)), UPDATE_ERR_ORDER);
             // The installed image and its trailer are not this session's.
             EXPECT_EQ(t.Finish(static_cast<uint32_t>(kImageA.size()), Crc(kImageA)),
                       UPDATE_ERR_INCOMPLETE);
             EXPECT_TRUE(n.Valid());
             ASSERT_EQ(t.Erase(), UPDATE_OK);
             // Twelve bytes are two frames: a third is dropped, not counted.
             const Bytes twelve(kImageB.begin(), kImageB.begin() + 12);
             ASSERT_EQ(t.Block(0, 12), UPDATE_OK);
             EXPECT_TRUE(
                 t.Ask(Tool::DataFrame(0, Bytes(twelve.begin(), twelve.begin() + 6))).empty());
             EXPECT_TRUE(t.Ask(Tool::DataFrame(2, {9, 9, 9, 9, 9, 9})).empty());
             EXPECT_TRUE(t.Ask(Tool::DataFrame(255, {9, 9, 9, 9, 9, 9})).empty());
             EXPECT_EQ(Tool::Status(t.End(0, Crc(twelve))), UPDATE_ERR_MISSING);
             // The end closed the block: a late frame finds none.
             EXPECT_TRUE(
                 t.Ask(Tool::DataFrame(1, Bytes(twelve.begin() + 6, twelve.end()))).empty());
             EXPECT_EQ(Tool::Status(t.End(0, Crc(twelve))), UPDATE_ERR_ORDER);
             ASSERT_EQ(t.Block(0, 12), UPDATE_OK);
             EXPECT_EQ(Tool::Status(t.End(1, Crc(twelve))), UPDATE_ERR_ORDER);
             // A refused block frame closes the block open before it.
             EXPECT_EQ(t.Block(0, 0), UPDATE_ERR_RANGE);
             EXPECT_TRUE(
                 t.Ask(Tool::DataFrame(0, Bytes(twelve.begin(), twelve.begin() + 6))).empty());
             EXPECT_EQ(Tool::Status(t.End(0, Crc(twelve))), UPDATE_ERR_ORDER);
             EXPECT_EQ(t.Finish(static_cast<uint32_t>(kImageB.size()), Crc(kImageB)),
                       UPDATE_ERR_INCOMPLETE);
             for (uint8_t cmd : {0x00, 0x07, 0xFF}) {
                 const Bytes a = t.Ask({cmd, 1, 2, 3});
                 EXPECT_EQ(a, (Bytes{cmd, UPDATE_ERR_COMMAND, 0, 0, 0, 0, 0, 0}));
             }
             EXPECT_EQ(Tool::Status(t.Info(4)), UPDATE_ERR_COMMAND);
         },
         false, Holds::kNothing},
        {"a failing erase, a failing program, a weak cell", true,
         [](Node& n, Tool& t) {
             n.flash.failErase = UPDATE_APP_BASE + 7 * UPDATE_PAGE_BYTES;
             EXPECT_EQ(t.Ask({UPDATE_CMD_ERASE}),
                       (Bytes{UPDATE_CMD_ERASE, UPDATE_ERR_FLASH, 7, 0, 0, 0, 0, 0}));
             EXPECT_EQ(t.Block(0, UPDATE_BLOCK_BYTES), UPDATE_ERR_ORDER);
             n.flash.failErase = 0;
             n.flash.failProgram = UPDATE_APP_BASE + UPDATE_BLOCK_BYTES + 100;
             EXPECT_EQ(t.Update(kImageB), UPDATE_ERR_FLASH);
             EXPECT_EQ(t.Finish(static_cast<uint32_t>(kImageB.size()), Crc(kImageB)),
                       UPDATE_ERR_INCOMPLETE);
             n.flash.failProgram = 0;
             n.flash.weakCell = UPDATE_APP_BASE + 2 * UPDATE_BLOCK_BYTES + 10;
             EXPECT_EQ(t.Update(kImageB), UPDATE_ERR_FLASH);
             n.flash.weakCell = 0;
         },
         false, Holds::kNothing},
        {"a power cut in the erase", true, powerCutAt(erase / 2), true, Holds::kNothing},
        {"a power cut after the erase", true, powerCutAt(erase), true, Holds::kNothing},
        {"a power cut mid-block", true, powerCutAt(erase + 3 * 128 + 50), true, Holds::kNothing},
        {"a power cut before the trailer", true, powerCutAt(image), true, Holds::kNothing},
        {"a power cut with the trailer all but its magic's last half", true, powerCutAt(image + 7),
         true, Holds::kNothing},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        if (c.installed) {
            Tool installer{node};
            ASSERT_EQ(installer.Update(kImageA), UPDATE_OK);
            node.PowerOn();
        }
        Tool tool{node};
        c.run(node, tool);
        if (c.powerCut) {
            EXPECT_TRUE(node.flash.powerLost) << "the power did not fail";
            node.PowerOn();
        }
        switch (c.holds) {
            case Holds::kOld:
                ExpectInstalled(node, kImageA, false);
                break;
            case Holds::kNew:
                ExpectInstalled(node, kImageB, true);
                break;
            case Holds::kNothing:
                EXPECT_FALSE(node.Valid());
                EXPECT_FALSE(node.dev.startRequested);
                EXPECT_EQ(Tool::Status(tool.Info(1)), UPDATE_OK);
                EXPECT_EQ(tool.Info(1)[3], 0) << "info says valid";
                break;
        }
        Tool again{node};
        EXPECT_EQ(again.Update(kImageC), UPDATE_OK);
        ExpectInstalled(node, kImageC, true);
    }
}

// The vector pair, checked by finish and again at start-up: a stack pointer
// word-aligned in (RAM start, RAM end], a Thumb reset handler in the image.
TEST(UpdateProtocol, VectorPair) {
    const uint32_t len = static_cast<uint32_t>(kImageB.size());
    const struct {
        const char* name;
        uint32_t sp;
        uint32_t reset;
        bool valid;
    } cases[] = {
        {"stack at the end of RAM", UPDATE_RAM_END, kReset, true},
        {"stack one word into RAM", UPDATE_RAM_BASE + 4, kReset, true},
        {"stack at the start of RAM", UPDATE_RAM_BASE, kReset, false},
        {"stack past RAM", UPDATE_RAM_END + 4, kReset, false},
        {"stack not word-aligned", UPDATE_RAM_END - 2, kReset, false},
        {"erased", 0xFFFFFFFFU, 0xFFFFFFFFU, false},
        {"reset handler at the image's last byte", kSp, (UPDATE_APP_BASE + len - 1) | 1, true},
        {"reset handler without the Thumb bit", kSp, kReset - 1, false},
        {"reset handler just past the image", kSp, (UPDATE_APP_BASE + len + 1) | 1, false},
        {"reset handler in the bootloader", kSp, UPDATE_FLASH_BASE + 0x101, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = MakeImage(len, 2, c.sp, c.reset);
        Node node;
        Tool tool{node};
        EXPECT_EQ(tool.Update(image), c.valid ? UPDATE_OK : UPDATE_ERR_VECTORS);
        EXPECT_EQ(node.Valid(), c.valid);

        // The same image with a right trailer, written by other means.
        Node stored;
        stored.flash.Store(UPDATE_APP_BASE, image);
        Bytes trailer(16);
        PutWord(trailer, 0, UPDATE_TRAILER_MAGIC);
        PutWord(trailer, 4, len);
        PutWord(trailer, 8, Crc(image));
        stored.flash.Store(UPDATE_TRAILER_ADDR, trailer);
        EXPECT_EQ(stored.Valid(), c.valid);
    }
}

// The trailer, checked at start-up: anything wrong in it means no start.
TEST(UpdateProtocol, TrailerAtStartUp) {
    const struct {
        const char* name;
        uint32_t magic;
        uint32_t length;  // 0: the image's
        uint32_t crcXor;
        bool valid;
        bool reported;  // info reports the trailer's fields
    } cases[] = {
        {"right", UPDATE_TRAILER_MAGIC, 0, 0, true, true},
        {"no magic", 0x4B4C4557U, 0, 0, false, false},
        {"wrong CRC", UPDATE_TRAILER_MAGIC, 0, 1, false, true},
        {"length past the area", UPDATE_TRAILER_MAGIC, UPDATE_IMAGE_MAX + 1, 0, false, true},
        {"length erased", UPDATE_TRAILER_MAGIC, 0xFFFFFFFFU, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.flash.Store(UPDATE_APP_BASE, kImageA);
        const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(kImageA.size());
        Bytes trailer(16);
        PutWord(trailer, 0, c.magic);
        PutWord(trailer, 4, length);
        PutWord(trailer, 12, 77);
        node.flash.Store(UPDATE_TRAILER_ADDR, trailer);
        // The CRC over what the length covers, so that only the named field is wrong.
        const uint32_t covered = std::min(length, UPDATE_IMAGE_MAX + 1);
        PutWord(trailer, 8, Crc(node.flash.Load(UPDATE_APP_BASE, covered)) ^ c.crcXor);
        node.flash.Store(UPDATE_TRAILER_ADDR, trailer);

        UPDATE_Trailer t;
        EXPECT_EQ(node.Valid(&t), c.valid);
        EXPECT_EQ(t.length, c.reported ? length : 0U);
        EXPECT_EQ(t.version, c.reported ? 77U : 0U);
        EXPECT_EQ(Tool{node}.Info(1)[3], c.valid ? 1 : 0);
    }
}

}  // namespace
