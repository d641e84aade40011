// Library results of one group of modules; see lib_results.cpp.
// The text formatters of the UART module: every call's bytes, captured from
// the board hook, so the soft-float build must produce the same text.
#include "HW_UART_ZYP.h"
#include "results_out.h"

namespace {

// Holds the bytes of one call, without a terminator; g_textLen alone says how many are valid.
char g_text[96];
size_t g_textLen = 0;

void CaptureByte(uint8_t byte) {
    // Bytes past the 96th are dropped, so a longer text appears cut off and the buffer is never
    // overrun. PrintCaptured relies on this limit for its own buffer.
    if (g_textLen < sizeof(g_text)) {
        g_text[g_textLen++] = static_cast<char>(byte);
    }
}

// Empty hooks that fill the device's remaining function pointers.
void NoInit(uint8_t*) {}
void NoUser() {}

// The captured bytes as printable text: bytes outside 0x20..0x7e and the
// backslash as \xNN.
void PrintCaptured(const char* label) {
    // The worst case is four characters for each captured byte plus the terminator, 4 * 96 + 1 =
    // 385.
    char shown[4 * sizeof(g_text) + 1];
    size_t n = 0;
    static const char kHex[] = "0123456789abcdef";
    for (size_t k = 0; k < g_textLen; ++k) {
        // Plain char may be signed. Without the cast, a byte such as 0xc3 could turn negative and
        // its shifted value would index outside kHex.
        const auto b = static_cast<uint8_t>(g_text[k]);
        // The backslash is escaped too, so a captured one (\x5c) cannot be confused with the start
        // of an escape. The bytes 3f 80 00 00 show as ?\x80\x00\x00; escaping the zeros also keeps
        // them from ending the string early.
        if (b >= 0x20U && b <= 0x7EU && b != '\\') {
            shown[n++] = static_cast<char>(b);
        } else {
            shown[n++] = '\\';
            shown[n++] = 'x';
            shown[n++] = kHex[b >> 4];
            shown[n++] = kHex[b & 0xFU];
        }
    }
    shown[n] = '\0';
    Line().s("uart ").s(label).s(" [").s(shown).s("]").end();
}

// The lambdas in the table capture nothing, so they convert to plain function pointers. A new case
// needs only a label and a call on the device it is handed.
struct Call {
    const char* label;
    void (*run)(HW_UART_ZYP_Dev*);
};

// The labels are part of the output, and the entries run in table order. Float arguments to
// UartPrintf are promoted to double, so 2.675f arrives as the nearest float, widened, and not as
// the double 2.675.
const Call kCalls[] = {
    {"int -42", [](HW_UART_ZYP_Dev* d) { __uart_put_int_dec(d, -42); }},
    {"int min", [](HW_UART_ZYP_Dev* d) { __uart_put_int_dec(d, INT32_MIN); }},
    {"uint base 2", [](HW_UART_ZYP_Dev* d) { __uart_put_uint_base(d, 0xA5A5A5A5U, 2, 0); }},
    {"uint base 36", [](HW_UART_ZYP_Dev* d) { __uart_put_uint_base(d, kU32Max, 36, 1); }},
    {"printf ints",
     [](HW_UART_ZYP_Dev* d) {
         // Five arguments serve %d, %u, %x, %X and %c. The %% takes none, and %q has none to read.
         UartPrintf(d, "%d|%u|%x|%X|%c|%%|%q", -7, 7U, 0xabcU, 0xabcU, 'z');
     }},
    {"printf text",
     [](HW_UART_ZYP_Dev* d) {
         // The cast gives the null argument the pointer type that %s reads. The format ends right
         // after a width digit, so its last conversion has no letter.
         UartPrintf(d, "<%s><%s>%5", "ok", static_cast<const char*>(nullptr));
     }},

    {"float 1.23456789 3", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 1.23456789, 3); }},
    {"float -0.5", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, -0.5, -1); }},
    {"float 0.9996 3", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 0.9996, 3); }},
    {"float 2.5 0", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 2.5, 0); }},
    {"float 0.1+0.2 9", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 0.1 + 0.2, 9); }},
    {"float 1/3 20", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 1.0 / 3.0, 20); }},
    {"float 1e-5 9", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 1e-5, 9); }},
    {"float 123456.789 4", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 123456.789, 4); }},
    {"float 2^32-0.0001 3", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, 4294967295.9999, 3); }},
    {"float -1e20 2", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, -1e20, 2); }},
    {"float inf", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, kInf, 2); }},
    {"float nan", [](HW_UART_ZYP_Dev* d) { __uart_put_float(d, kNaN, 2); }},
    {"printf floats",
     [](HW_UART_ZYP_Dev* d) { UartPrintf(d, "%f %.2f %.1F %.f", 3.14159, 2.675f, -0.05, 0.5); }},

    {"sci 12345.678 2", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 12345.678, 2); }},
    {"sci 0.00012", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 0.00012, -1); }},
    {"sci 9.9999 2", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 9.9999, 2); }},
    {"sci 0 3", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 0.0, 3); }},
    {"sci -6.02214076e23 9", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, -6.02214076e23, 9); }},
    {"sci 1.602e-19 4", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 1.602176634e-19, 4); }},
    {"sci max 9",
     [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, std::numeric_limits<double>::max(), 9); }},
    {"sci smallest 9",
     [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, std::numeric_limits<double>::denorm_min(), 9); }},
    {"sci 1e-300 5", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, 1e-300, 5); }},
    {"sci -inf", [](HW_UART_ZYP_Dev* d) { __uart_put_sci(d, -kInf, 2); }},
    {"printf sci",
     [](HW_UART_ZYP_Dev* d) {
         // The middle argument is divided in float and then widened, so it carries float
         // precision, while 2.0 / 3.0 is a double asked for with 20 digits.
         UartPrintf(d, "%e %.3e %.20e", 299792458.0, 1.0f / 3.0f, 2.0 / 3.0);
     }},

    {"str 3.14159 2", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(3.14159f, 2, d); }},
    {"str -0.05 3", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(-0.05f, 3, d); }},
    {"str 0.999 2", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(0.999f, 2, d); }},
    {"str 2.0 0", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(2.0f, 0, d); }},
    {"str 0.1 9", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(0.1f, 9, d); }},
    {"str 273.15 6", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(273.15f, 6, d); }},
    {"str 123456.7 9", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(123456.7f, 9, d); }},
    {"str 4e9 2", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(4.0e9f, 2, d); }},
    {"str 1e30 1", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(1.0e30f, 1, d); }},
    {"str -1e-7 9", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(-1.0e-7f, 9, d); }},
    {"str nan", [](HW_UART_ZYP_Dev* d) { UartSendFloatStr(kNaNf, 2, d); }},

    {"bytes 1.0 B", [](HW_UART_ZYP_Dev* d) { UartSendFloat(1.0f, 'B', d); }},
    {"bytes 1.0 L", [](HW_UART_ZYP_Dev* d) { UartSendFloat(1.0f, 'L', d); }},
    {"bytes -273.15 B", [](HW_UART_ZYP_Dev* d) { UartSendFloat(-273.15f, 'B', d); }},
    {"bytes -273.15 L", [](HW_UART_ZYP_Dev* d) { UartSendFloat(-273.15f, 'L', d); }},
    {"bytes 1.0 X", [](HW_UART_ZYP_Dev* d) { UartSendFloat(1.0f, 'X', d); }},
};

}  // namespace

// Runs the table on one device, so anything a formatter stores in it stays for the calls that
// follow.
void ResultsUartText() {
    HW_UART_ZYP_Dev dev{};
    dev.rcvOverTimeOutCountNum = 1U;
    dev.uartInit = NoInit;
    // All captured text comes through this hook; it must be set before the first call.
    dev.uartSendByte = CaptureByte;
    dev.uartReceiveProcess_User = NoUser;
    dev.lock = __ZYP_UNLOCKED;
    for (const Call& c : kCalls) {
        // Emptied before each call, so a label shows only its own bytes and a text that filled the
        // buffer does not block the next one.
        g_textLen = 0;
        c.run(&dev);
        PrintCaptured(c.label);
    }
}
