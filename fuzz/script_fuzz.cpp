// The simulator's script reader on arbitrary text.
//
// Checks: the text is either read, with every action's fields in range and
// the actions in time order, or refused with one line naming the file and
// the line number that failed, and nothing more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "node.h"
#include "rgf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string err;
    const auto actions = vsim::ParseScript(text, "fuzz.txt", &err);

    int lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (!actions) {
        FUZZ_CHECK(!err.empty());
        FUZZ_CHECK(err.find('\n') == std::string::npos);
        FUZZ_CHECK(err.rfind("fuzz.txt:", 0) == 0);
        const size_t colon = err.find(": ", 9);
        FUZZ_CHECK(colon != std::string::npos && colon > 9 && colon + 2 < err.size());
        const std::string number = err.substr(9, colon - 9);
        FUZZ_CHECK(number.find_first_not_of("0123456789") == std::string::npos);
        const long n = std::stol(number);
        FUZZ_CHECK(n >= 1 && n <= lines);
        return 0;
    }
    FUZZ_CHECK(err.empty());
    vsim::Time last = 0;
    for (const vsim::ScriptAction& a : *actions) {
        FUZZ_CHECK(a.at >= last);  // in time order
        FUZZ_CHECK(a.at <= 1000000000ULL * 1000000000ULL);
        last = a.at;
        FUZZ_CHECK(a.line >= 1 && a.line <= lines);
        using Kind = vsim::ScriptAction::Kind;
        switch (a.kind) {
            case Kind::Reg:
                FUZZ_CHECK(a.index >= 0 && a.index < RGF_SIZE);
                break;
            case Kind::DropSteps:
                FUZZ_CHECK(a.count <= 1000000000U);
                break;
            case Kind::NoMagnet:
            case Kind::BadParity:
                FUZZ_CHECK(a.count <= 1U);
                break;
            case Kind::Modbus:
                FUZZ_CHECK(!a.bytes.empty());
                break;
            case Kind::LineError:
                FUZZ_CHECK(a.count != 0U);
                break;
            case Kind::Can:
                FUZZ_CHECK(a.frame.dlc <= 8);
                FUZZ_CHECK(a.frame.id <= (a.frame.ext ? 0x1FFFFFFFU : 0x7FFU));
                break;
            case Kind::Ambient:
                FUZZ_CHECK(a.value >= -40.0F && a.value <= 125.0F);
                break;
            case Kind::Stall:
            case Kind::Release:
                break;
        }
    }
    return 0;
}
