/*
 * Checks the exact text and bytes that the UART formatters, UartPrintf and the float and string
 * senders put out. The board's send hook is replaced by one that appends to a shared string, and
 * each result is compared with that string. Most tests are tables of labelled calls that one
 * fixture method runs against a single device record, checking after each row that the send lock
 * is free again. A one-shot callback fired from inside the send hook stands in for an interrupt
 * that tries to print while a byte is going out. The fixture must reset the shared string, the
 * callback and the record pointer before each test, because they are globals that outlive it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "HW_UART_ZYP.h"

using namespace std::string_literals;

namespace {

// A std::string keeps its length apart from its content, so the zero bytes of a raw float are kept
// and compared like any other byte.
std::string g_out;                         // every byte the board sent
// The captureless callback that sends nested text has no other way to reach the record; SetUp
// points this at the current fixture's own record.
HW_UART_ZYP_Dev* g_dev = nullptr;          // record under test
std::function<void()> g_onSend = nullptr;  // runs (once) inside the board hook

// The byte is stored before the callback runs, so nested output that got past the lock would show
// up right after the first byte of the outer text.
void CaptureByte(uint8_t byte) {
    g_out.push_back(static_cast<char>(byte));
    if (g_onSend) {
        // Taken out of the global before it is called: if the callback's own sends reached this
        // hook again, a callback still in place would run a second time.
        auto hook = std::move(g_onSend);
        // A moved-from std::function is left in an unspecified state, so it has to be emptied
        // explicitly for the test above to read false.
        g_onSend = nullptr;
        hook();
    }
}

// The first send on a fresh record calls the init hook, so the pointer must be callable even
// though no reception is wanted here.
void NoInit(uint8_t*) {}
void NoUser() {}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest positive double, about 4.94e-324, reaches the lowest exponent a formatter can meet
// and needs three exponent digits.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

using Call = std::function<void(HW_UART_ZYP_Dev*)>;

// One table row. The call is wrapped in a lambda so that functions with different signatures, the
// variadic UartPrintf among them, fit in the same table.
struct Case {
    const char* what;
    Call call;
    // Expected values that contain zero bytes must be written with the s suffix; built from a
    // plain literal, the string would end at the first zero.
    std::string expected;
};

class UartTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_out.clear();
        g_onSend = nullptr;
        // Zeroes the whole record, uartInitFlag included, so every test starts with a device that
        // has not been initialised; the hooks must be assigned after this line.
        dev = HW_UART_ZYP_Dev{};
        dev.rcvOverTimeOutCountNum = 1U;
        dev.uartInit = NoInit;
        dev.uartSendByte = CaptureByte;
        dev.uartReceiveProcess_User = NoUser;
        dev.lock = __ZYP_UNLOCKED;
        // GoogleTest builds a new fixture object for each test, so the pointer must be set again
        // or it would refer to a destroyed record.
        g_dev = &dev;
    }

    // Runs the rows in order on the same record. The checks are EXPECT rather than ASSERT, so a
    // failing row is reported by its label and the rest still run.
    void RunTable(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            g_out.clear();
            cases[i].call(&dev);
            EXPECT_EQ(g_out, cases[i].expected) << cases[i].what;
            // A row that left the lock held would make the following rows lose their bytes, so
            // this check points at the row that caused it.
            EXPECT_EQ(dev.lock, __ZYP_UNLOCKED) << cases[i].what;
        }
    }

    HW_UART_ZYP_Dev dev;
};

// String literals are char arrays while UartSendStr takes uint8_t pointers; the cast changes the
// type and leaves the bytes as they are.
const uint8_t* U8(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

// Rounding takes halves away from zero, so 2.5 with no decimals gives 3, and a carry may add a
// digit: -9.99999 at two decimals gives -10.00. In scientific form such a carry moves the
// exponent, so 9.9999 gives 1.00e+01. A precision of -1 means six decimals, and negative zero
// loses its sign.
TEST_F(UartTextTest, FormatterEdgeCases) {
    // Base 36 is traced with 35 * 36 + 10 = 1270, whose digits 35 and 10 print as z and a.
    // UINT32_MAX in base 2 needs 32 digits, the longest output of that formatter. UartSendFloatStr
    // ends its text with a space. 1.0f has the bit pattern 3F800000, sent from the high byte for
    // 'B' and from the low byte for 'L'; another letter, even a lower-case b, sends nothing.
    const Case cases[] = {
        {"int -42", [](auto* d) { __uart_put_int_dec(d, -42); }, "-42"},
        {"int min", [](auto* d) { __uart_put_int_dec(d, INT32_MIN); }, "-2147483648"},
        {"int max", [](auto* d) { __uart_put_int_dec(d, INT32_MAX); }, "2147483647"},
        {"hex small", [](auto* d) { __uart_put_uint_base(d, 255, 16, 0); }, "ff"},
        {"hex capital", [](auto* d) { __uart_put_uint_base(d, 255, 16, 1); }, "FF"},
        {"zero", [](auto* d) { __uart_put_uint_base(d, 0, 10, 0); }, "0"},
        {"u32 max base 10", [](auto* d) { __uart_put_uint_base(d, UINT32_MAX, 10, 0); },
         "4294967295"},
        {"base 2 fills the buffer", [](auto* d) { __uart_put_uint_base(d, UINT32_MAX, 2, 0); },
         std::string(32, '1')},
        {"base 36", [](auto* d) { __uart_put_uint_base(d, 35 * 36 + 10, 36, 0); }, "za"},
        {"base 1 has no digits", [](auto* d) { __uart_put_uint_base(d, 7, 1, 0); }, ""},
        {"base 0 has no digits", [](auto* d) { __uart_put_uint_base(d, 7, 0, 0); }, ""},

        {"float 3 decimals", [](auto* d) { __uart_put_float(d, 1.23456789, 3); }, "1.235"},
        {"float unset precision", [](auto* d) { __uart_put_float(d, -0.5, -1); }, "-0.500000"},
        {"float carry", [](auto* d) { __uart_put_float(d, 0.9996, 3); }, "1.000"},
        {"float 0 decimals", [](auto* d) { __uart_put_float(d, 2.5, 0); }, "3"},
        {"float leading zeros", [](auto* d) { __uart_put_float(d, 7.004, 3); }, "7.004"},
        {"float negative zero", [](auto* d) { __uart_put_float(d, -0.0, 2); }, "0.00"},
        {"float carry into 10", [](auto* d) { __uart_put_float(d, -9.99999, 2); }, "-10.00"},

        {"sci", [](auto* d) { __uart_put_sci(d, 12345.678, 2); }, "1.23e+04"},
        {"sci small", [](auto* d) { __uart_put_sci(d, 0.00012, -1); }, "1.200000e-04"},
        {"sci carry", [](auto* d) { __uart_put_sci(d, 9.9999, 2); }, "1.00e+01"},
        {"sci zero", [](auto* d) { __uart_put_sci(d, 0.0, 3); }, "0.000e+00"},
        {"sci zero no decimals", [](auto* d) { __uart_put_sci(d, 0.0, 0); }, "0e+00"},
        {"sci negative zero", [](auto* d) { __uart_put_sci(d, -0.0, 1); }, "0.0e+00"},
        {"sci negative", [](auto* d) { __uart_put_sci(d, -2.5, 1); }, "-2.5e+00"},
        {"sci one", [](auto* d) { __uart_put_sci(d, 1.0, 2); }, "1.00e+00"},

        {"str pi", [](auto* d) { UartSendFloatStr(3.14159f, 2, d); }, "3.14 "},
        {"str negative", [](auto* d) { UartSendFloatStr(-0.05f, 3, d); }, "-0.050 "},
        {"str carry", [](auto* d) { UartSendFloatStr(0.999f, 2, d); }, "1.00 "},
        {"str 0 decimals", [](auto* d) { UartSendFloatStr(2.0f, 0, d); }, "2 "},
        {"str zero", [](auto* d) { UartSendFloatStr(0.0f, 1, d); }, "0.0 "},

        {"bytes B", [](auto* d) { UartSendFloat(1.0f, 'B', d); }, "\x3F\x80\x00\x00"s},
        {"bytes L", [](auto* d) { UartSendFloat(1.0f, 'L', d); }, "\x00\x00\x80\x3F"s},
        {"bytes B pattern", [](auto* d) { UartSendFloat(-1.5f, 'B', d); }, "\xBF\xC0\x00\x00"s},
        {"bytes other endian", [](auto* d) { UartSendFloat(1.0f, 'X', d); }, ""},
        {"bytes lower-case b", [](auto* d) { UartSendFloat(1.0f, 'b', d); }, ""},

        {"str", [](auto* d) { UartSendStr(U8("ab c"), d); }, "ab c"},
        {"str empty", [](auto* d) { UartSendStr(U8(""), d); }, ""},
        {"str null", [](auto* d) { UartSendStr(nullptr, d); }, ""},
    };
    RunTable(cases, std::size(cases));
}

// Width digits are read and dropped, so %08d of 5 prints 5, while a flag or length modifier makes
// the conversion unknown. A format that ends inside a conversion prints nothing for it. %c keeps
// the low byte: 0x141 becomes 0x41, the letter A.
TEST_F(UartTextTest, PrintfConversions) {
    // Arguments pass through C varargs, so their types must match the conversion; that is why the
    // null rows cast nullptr to const char* or void*.
    const Case cases[] = {
        {"plain text", [](auto* d) { UartPrintf(d, "abc"); }, "abc"},
        {"percent", [](auto* d) { UartPrintf(d, "a%%b"); }, "a%b"},
        {"trailing percent", [](auto* d) { UartPrintf(d, "abc%"); }, "abc"},
        {"d", [](auto* d) { UartPrintf(d, "%d", -42); }, "-42"},
        {"d min", [](auto* d) { UartPrintf(d, "%d", INT32_MIN); }, "-2147483648"},
        {"u", [](auto* d) { UartPrintf(d, "%u", 4294967295U); }, "4294967295"},
        {"x", [](auto* d) { UartPrintf(d, "%x", 0xBEEFU); }, "beef"},
        {"X", [](auto* d) { UartPrintf(d, "%X", 0xBEEFU); }, "BEEF"},
        {"c low byte", [](auto* d) { UartPrintf(d, "[%c]", 0x141); }, "[A]"},
        {"s", [](auto* d) { UartPrintf(d, "<%s>", "hi"); }, "<hi>"},
        {"s null", [](auto* d) { UartPrintf(d, "%s", static_cast<const char*>(nullptr)); },
         "(null)"},
        {"f default", [](auto* d) { UartPrintf(d, "%f", 1.5); }, "1.500000"},
        {"f float promoted", [](auto* d) { UartPrintf(d, "%.2f", 3.14159f); }, "3.14"},
        {"F", [](auto* d) { UartPrintf(d, "%.1F", -2.25); }, "-2.3"},
        {"full stop alone", [](auto* d) { UartPrintf(d, "%.f", 2.5); }, "3"},
        {"width ignored", [](auto* d) { UartPrintf(d, "%8.3f|", 1.0); }, "1.000|"},
        {"zero width", [](auto* d) { UartPrintf(d, "%08d", 5); }, "5"},
        {"e default", [](auto* d) { UartPrintf(d, "%e", 12345.678); }, "1.234568e+04"},
        {"e precision", [](auto* d) { UartPrintf(d, "%.1e", 0.00012); }, "1.2e-04"},
        {"p null", [](auto* d) { UartPrintf(d, "%p", static_cast<void*>(nullptr)); }, "0x0"},
        {"p", [](auto* d) { UartPrintf(d, "%p", reinterpret_cast<void*>(uintptr_t{0xABC0})); },
         "0xabc0"},
        // Anything outside the table prints literally and takes no argument,
        // so the next conversion still gets the first value.
        {"unknown letter", [](auto* d) { UartPrintf(d, "%q%d", 7); }, "%q7"},
        {"flag", [](auto* d) { UartPrintf(d, "%-5d|%d", 8); }, "%-5d|8"},
        {"length modifier", [](auto* d) { UartPrintf(d, "%ld,%u", 9U); }, "%ld,9"},
        {"width then percent", [](auto* d) { UartPrintf(d, "%5%"); }, "%"},
        {"ends in width", [](auto* d) { UartPrintf(d, "a%12"); }, "a"},
        {"ends after full stop", [](auto* d) { UartPrintf(d, "a%."); }, "a"},
        {"ends in precision", [](auto* d) { UartPrintf(d, "a%3.45"); }, "a"},
        {"mixed arguments",
         [](auto* d) { UartPrintf(d, "%d,%.2f,%s,%x,%c,%e", -1, 2.5, "z", 255U, 'q', 1e-3); },
         "-1,2.50,z,ff,q,1.000000e-03"},
        {"null format", [](auto* d) { UartPrintf(d, nullptr); }, ""},
    };
    RunTable(cases, std::size(cases));
}

// The whole address, also above 32 bits on a 64-bit host.
TEST_F(UartTextTest, PrintfPointerKeepsEveryDigit) {
    const uintptr_t values[] = {
        uintptr_t{0x1234},
        static_cast<uintptr_t>(UINTPTR_MAX),
        reinterpret_cast<uintptr_t>(&dev),
    };
    // The expected text is computed by the host's snprintf because the address of dev differs
    // between runs.
    for (uintptr_t v : values) {
        g_out.clear();
        UartPrintf(&dev, "%p", reinterpret_cast<void*>(v));
        char expected[40];
        // %jx takes a uintmax_t, so the cast keeps this line correct for any pointer width.
        std::snprintf(expected, sizeof(expected), "0x%jx", static_cast<uintmax_t>(v));
        EXPECT_EQ(g_out, expected);
    }
    // The value below has its lowest set bit at position 32, so the check applies where pointers
    // have 64 bits.
    if constexpr (sizeof(uintptr_t) == 8) {
        // Low half with leading zeros below a non-zero high half.
        g_out.clear();
        // Printing the two 32-bit halves without padding the low one would give 0x10 here instead
        // of 0x100000000.
        UartPrintf(&dev, "%p", reinterpret_cast<void*>(uintptr_t{0x100000000}));
        EXPECT_EQ(g_out, "0x100000000");
    }
}

// Precision beyond 9, magnitudes past 32 bits, infinities and NaN: bounded,
// finite output for every formatter.
TEST_F(UartTextTest, OutOfRangeValues) {
    // Precision is capped at nine before rounding, so 0.9999999996 asked for ten decimals becomes
    // 1.000000000. The switch to scientific form at 2^32 looks at the rounded value:
    // 4294967295.9999 at three decimals rounds up to 2^32 and prints 4.295e+09. UartSendFloatStr
    // below that limit allows ten digits in total: 123456.703125 has six before the point, so four
    // of the nine requested decimals remain, and with ten integer digits the point goes too.
    const Case cases[] = {
        {"precision 20 f", [](auto* d) { UartPrintf(d, "%.20f", 1.0 / 3.0); }, "0.333333333"},
        {"precision 20 e", [](auto* d) { UartPrintf(d, "%.20e", 1.0 / 3.0); }, "3.333333333e-01"},
        {"huge precision digits", [](auto* d) { UartPrintf(d, "%.99999999999999f", 0.5); },
         "0.500000000"},
        {"precision 20 direct", [](auto* d) { __uart_put_float(d, 0.999999999, 20); },
         "0.999999999"},
        {"precision 10 rounds at 9", [](auto* d) { __uart_put_float(d, 0.9999999996, 10); },
         "1.000000000"},
        {"str precision 20", [](auto* d) { UartSendFloatStr(0.5f, 20, d); }, "0.500000000 "},

        {"float 2^32 - 1", [](auto* d) { __uart_put_float(d, 4294967295.0, 1); }, "4294967295.0"},
        {"float 2^32", [](auto* d) { __uart_put_float(d, 4294967296.0, 3); }, "4.295e+09"},
        {"float rounds up to 2^32", [](auto* d) { __uart_put_float(d, 4294967295.9999, 3); },
         "4.295e+09"},
        {"float -1e20", [](auto* d) { __uart_put_float(d, -1e20, 2); }, "-1.00e+20"},
        {"float max", [](auto* d) { __uart_put_float(d, kMax, 3); }, "1.798e+308"},
        {"float inf", [](auto* d) { __uart_put_float(d, kInf, 2); }, "inf"},
        {"float -inf", [](auto* d) { __uart_put_float(d, -kInf, 2); }, "-inf"},
        {"float nan", [](auto* d) { __uart_put_float(d, kNaN, 2); }, "nan"},
        {"float -nan", [](auto* d) { __uart_put_float(d, -kNaN, 2); }, "nan"},

        {"sci max", [](auto* d) { __uart_put_sci(d, kMax, 3); }, "1.798e+308"},
        {"sci -max", [](auto* d) { __uart_put_sci(d, -kMax, 0); }, "-2e+308"},
        {"sci smallest", [](auto* d) { __uart_put_sci(d, kTiny, 2); }, "4.94e-324"},
        {"sci inf", [](auto* d) { __uart_put_sci(d, kInf, 2); }, "inf"},
        {"sci -inf", [](auto* d) { __uart_put_sci(d, -kInf, 2); }, "-inf"},
        {"sci nan", [](auto* d) { __uart_put_sci(d, kNaN, 2); }, "nan"},

        {"str inf", [](auto* d) { UartSendFloatStr(kInfF, 2, d); }, "inf "},
        {"str -inf", [](auto* d) { UartSendFloatStr(-kInfF, 2, d); }, "-inf "},
        {"str nan",
         [](auto* d) { UartSendFloatStr(std::numeric_limits<float>::quiet_NaN(), 2, d); }, "nan "},
        {"str 2^32", [](auto* d) { UartSendFloatStr(4294967296.0f, 2, d); }, "4.29e+09 "},
        {"str -1e30", [](auto* d) { UartSendFloatStr(-1e30f, 1, d); }, "-1.0e+30 "},
        {"str float max",
         [](auto* d) { UartSendFloatStr(std::numeric_limits<float>::max(), 3, d); }, "3.403e+38 "},
        // Integer digits stay whole; the fraction gets what is left of 10.
        {"str 10 integer digits", [](auto* d) { UartSendFloatStr(4000000000.0f, 2, d); },
         "4000000000 "},
        {"str -10 integer digits", [](auto* d) { UartSendFloatStr(-1234567936.0f, 3, d); },
         "-1234567936 "},
        {"str 9 integer digits", [](auto* d) { UartSendFloatStr(123456792.0f, 5, d); },
         "123456792.0 "},
        {"str 6 integer digits", [](auto* d) { UartSendFloatStr(123456.703125f, 9, d); },
         "123456.7031 "},
        {"str 2 integer digits", [](auto* d) { UartSendFloatStr(12.5f, 9, d); }, "12.50000000 "},
        {"str fits exactly", [](auto* d) { UartSendFloatStr(1234.5f, 6, d); }, "1234.500000 "},
    };
    RunTable(cases, std::size(cases));
}

// A byte refused while the lock is held is lost; the output goes on with the
// next byte and nothing waits for the lock.
TEST_F(UartTextTest, BytesRefusedByTheLockAreLost) {
    // Text sent from inside the board hook (as an interrupt would) finds the
    // lock held: all of it is lost, and the interrupted output arrives whole.
    const Case cases[] = {
        {"printf", [](auto* d) { UartPrintf(d, "x=%d %s", 345, "ok"); }, "x=345 ok"},
        {"float", [](auto* d) { __uart_put_float(d, -2.25, 2); }, "-2.25"},
        {"sci", [](auto* d) { __uart_put_sci(d, 12345.0, 1); }, "1.2e+04"},
        {"float str", [](auto* d) { UartSendFloatStr(3.5f, 1, d); }, "3.5 "},
        {"float bytes", [](auto* d) { UartSendFloat(1.0f, 'L', d); }, "\x00\x00\x80\x3F"s},
    };
    // This does not use RunTable because the callback is used up by the first byte and has to be
    // armed again for each row.
    for (const Case& c : cases) {
        g_out.clear();
        // Fires after the first byte of the row, while the outer send still holds the lock; nested
        // text that got through would make the first row start with "xnested".
        g_onSend = [] {
            UartPrintf(g_dev, "nested %d %f", 12, 1.0);
            UartSendFloatStr(9.0f, 1, g_dev);
        };
        c.call(&dev);
        EXPECT_EQ(g_out, c.expected) << c.what;
        // The refused nested sends must not release a lock they never took, and the outer call
        // must still free it at the end.
        EXPECT_EQ(dev.lock, __ZYP_UNLOCKED) << c.what;
    }

    // Locked for the whole call: every byte is lost, each call still returns.
    g_out.clear();
    // Set by hand, so no send in progress will ever release it; a call that waited for the lock
    // would hang the test here.
    dev.lock = __ZYP_LOCKED;
    UartSendFloatStr(1.5f, 2, &dev);
    UartPrintf(&dev, "%d %e %s", 1, 2.0, "z");
    UartSendFloat(1.0f, 'B', &dev);
    UartSendStr(U8("abc"), &dev);
    EXPECT_EQ(g_out, "");
    // A refused send must leave the lock as it found it, since it belongs to someone else.
    EXPECT_EQ(dev.lock, __ZYP_LOCKED);
    dev.lock = __ZYP_UNLOCKED;
    // Getting just this text shows that the refused bytes were dropped and not queued for later.
    UartSendFloatStr(1.5f, 2, &dev);
    EXPECT_EQ(g_out, "1.50 ");
}

}  // namespace
