#include "HW_UART_ZYP.h"

#include <bit>
#include <cstdarg>
#include <limits>

namespace {

// Starts reception the first time the channel is used. The flag is set before
// the hook runs so the board set-up happens once even if the hook sends.
void InitOnce(HW_UART_ZYP_Dev* dev) {
    if (dev->uartInitFlag == 0U) {
        dev->uartInitFlag = 1U;
        dev->uartInit(dev->rx);
    }
}

}  // namespace

void UartReceiveProcess(HW_UART_ZYP_Dev* dev) {
    InitOnce(dev);

    // The board layer restarts the counter when a frame ends; the frame is
    // handed over once the counter has passed the threshold.
    const uint32_t count = dev->rcvOverTimeOutCount;
    if (count <= dev->rcvOverTimeOutCountNum) {
        dev->rcvOverTimeOutCount = count + 1U;
        return;
    }
    dev->rcvOverTimeOutCount = 0U;
    if (dev->rxCount == 0U) {
        return;
    }

    dev->rcvOverFlag = 0U;
    dev->uartReceiveProcess_User();
    UartRxClear(dev);
}

void UartRxClear(HW_UART_ZYP_Dev* dev) {
    // rxCount is written by the reception interrupt: read it once and never
    // clear past the end of the buffer, whatever value it holds.
    uint32_t len = dev->rxCount;
    if (len > UART_RX_MAX_LEN) {
        len = UART_RX_MAX_LEN;
    }
    for (uint32_t i = 0U; i < len; ++i) {
        dev->rx[i] = 0U;
    }
    dev->rxCount = 0U;
}

uint8_t UartSendByte(uint8_t byte, HW_UART_ZYP_Dev* dev) {
    if (dev->lock == __ZYP_LOCKED) {
        return __ZYP_BUSY;
    }
    dev->lock = __ZYP_LOCKED;
    InitOnce(dev);
    dev->uartSendByte(byte);
    dev->lock = __ZYP_UNLOCKED;
    return __ZYP_OK;
}

void UartSendBytes(uint8_t* bytes, uint16_t len, HW_UART_ZYP_Dev* dev) {
    // A byte refused as busy is dropped; the rest are still offered.
    for (uint16_t i = 0U; i < len; ++i) {
        (void)UartSendByte(bytes[i], dev);
    }
}

// ------------------------------------------------------------ text output

namespace {

constexpr int kMaxDecimals = 9;             // 10^9 is the largest 32-bit power of ten
constexpr int kDefaultDecimals = 6;         // a negative precision means this
constexpr double kTwoPow32 = 4294967296.0;  // first value whose integer part needs 33 bits
constexpr uint32_t kUintDigits = 32;        // base 2 digits of a 32-bit value
constexpr uint32_t kFractionDigits = 16;    // fraction digit buffers
constexpr uint32_t kExponentDigits = 8;     // exponent digit buffer
constexpr uint32_t kFloatStrDigits = 10;    // UartSendFloatStr integer + fraction digits

void SendChar(HW_UART_ZYP_Dev* dev, char c) {
    (void)UartSendByte(static_cast<uint8_t>(c), dev);
}

void SendText(HW_UART_ZYP_Dev* dev, const char* text) {
    UartSendStr(reinterpret_cast<const uint8_t*>(text), dev);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int ClampDecimals(int decimals) {
    if (decimals < 0) {
        return kDefaultDecimals;
    }
    return decimals > kMaxDecimals ? kMaxDecimals : decimals;
}

uint32_t Pow10(int n) {
    uint32_t p = 1U;
    for (int i = 0; i < n; ++i) {
        p *= 10U;
    }
    return p;
}

// Prints inf, -inf or nan and returns true for the values outside every
// formatter's range. NaN prints without a sign: its sign bit is arbitrary.
bool SendNonFinite(HW_UART_ZYP_Dev* dev, double v) {
    if (v != v) {
        SendText(dev, "nan");
        return true;
    }
    if (v > std::numeric_limits<double>::max()) {
        SendText(dev, "inf");
        return true;
    }
    if (v < -std::numeric_limits<double>::max()) {
        SendText(dev, "-inf");
        return true;
    }
    return false;
}

// Exactly `decimals` digits of `scaled` (below 10^decimals), leading zeros
// included.
void SendFractionDigits(HW_UART_ZYP_Dev* dev, uint32_t scaled, int decimals) {
    char digits[kFractionDigits];
    uint32_t n = static_cast<uint32_t>(decimals);
    if (n > kFractionDigits) {
        n = kFractionDigits;
    }
    for (uint32_t i = n; i > 0U; --i) {
        digits[i - 1U] = static_cast<char>('0' + scaled % 10U);
        scaled /= 10U;
    }
    for (uint32_t i = 0U; i < n; ++i) {
        SendChar(dev, digits[i]);
    }
}

// Fraction of a value in [0, 1) scaled to `decimals` digits and rounded half
// up; the result may equal the scale, which the caller carries.
uint32_t ScaledFraction(double fraction, uint32_t scale) {
    return ZYP_FloatToInt<uint32_t>(fraction * static_cast<double>(scale) + 0.5);
}

// Hexadecimal without leading zeros, wide enough for a 64-bit address.
void SendHex64(HW_UART_ZYP_Dev* dev, uint64_t v) {
    const uint32_t high = static_cast<uint32_t>(v >> 32);
    const uint32_t low = static_cast<uint32_t>(v);
    if (high == 0U) {
        __uart_put_uint_base(dev, low, 16U, 0U);
        return;
    }
    __uart_put_uint_base(dev, high, 16U, 0U);
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) {
        SendChar(dev, kHex[(low >> shift) & 0xFU]);
    }
}

}  // namespace

void UartPrintf(HW_UART_ZYP_Dev* dev, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    const char* p = format;
    while (*p != '\0') {
        const char c = *p++;
        if (c != '%') {
            SendChar(dev, c);
            continue;
        }
        // Field width: read and ignored.
        while (IsDigit(*p)) {
            ++p;
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            while (IsDigit(*p)) {
                // Anything above 9 prints 9 decimals; stop growing well before
                // the int could overflow.
                if (precision <= kMaxDecimals) {
                    precision = precision * 10 + (*p - '0');
                }
                ++p;
            }
        }
        const char conversion = *p;
        if (conversion == '\0') {
            break;  // the format ends inside the conversion
        }
        ++p;
        switch (conversion) {
            case 'd':
                __uart_put_int_dec(dev, static_cast<int32_t>(va_arg(args, int)));
                break;
            case 'u':
                __uart_put_uint_base(dev, static_cast<uint32_t>(va_arg(args, unsigned int)), 10U,
                                     0U);
                break;
            case 'x':
                __uart_put_uint_base(dev, static_cast<uint32_t>(va_arg(args, unsigned int)), 16U,
                                     0U);
                break;
            case 'X':
                __uart_put_uint_base(dev, static_cast<uint32_t>(va_arg(args, unsigned int)), 16U,
                                     1U);
                break;
            case 'p':
                SendText(dev, "0x");
                SendHex64(dev, reinterpret_cast<uintptr_t>(va_arg(args, void*)));
                break;
            case 'c':
                SendChar(dev, static_cast<char>(va_arg(args, int)));
                break;
            case 's': {
                const char* str = va_arg(args, const char*);
                SendText(dev, str != nullptr ? str : "(null)");
                break;
            }
            case 'f':
            case 'F':
                __uart_put_float(dev, va_arg(args, double), precision);
                break;
            case 'e':
                __uart_put_sci(dev, va_arg(args, double), precision);
                break;
            case '%':
                SendChar(dev, '%');
                break;
            default:
                // Flags, length modifiers and unknown letters take no argument.
                SendChar(dev, '%');
                SendChar(dev, conversion);
                break;
        }
    }
    va_end(args);
}

void UartSendStr(const uint8_t* str, HW_UART_ZYP_Dev* dev) {
    if (str == nullptr) {
        return;
    }
    while (*str != 0U) {
        (void)UartSendByte(*str++, dev);
    }
}

void UartSendFloat(float dataFloat, uint8_t endian, HW_UART_ZYP_Dev* dev) {
    if (endian != 'B' && endian != 'L') {
        return;
    }
    const uint32_t bits = std::bit_cast<uint32_t>(dataFloat);
    uint8_t bytes[4];
    for (uint32_t i = 0U; i < 4U; ++i) {
        const uint32_t shift = (endian == 'B') ? 24U - 8U * i : 8U * i;
        bytes[i] = static_cast<uint8_t>(bits >> shift);
    }
    UartSendBytes(bytes, 4U, dev);
}

void UartSendFloatStr(float dataFloat, uint8_t DECIMALS_NUM, HW_UART_ZYP_Dev* dev) {
    const int decimals = ClampDecimals(DECIMALS_NUM);
    float value = dataFloat;
    if (SendNonFinite(dev, value)) {
        SendChar(dev, ' ');
        return;
    }
    if (value >= static_cast<float>(kTwoPow32) || value <= -static_cast<float>(kTwoPow32)) {
        __uart_put_sci(dev, value, decimals);
        SendChar(dev, ' ');
        return;
    }
    if (value < 0.0F) {
        SendChar(dev, '-');
        value = -value;
    }

    // A float of 2^24 or more has no fraction, so the carry below never
    // pushes the integer part past 32 bits.
    uint32_t intPart = ZYP_FloatToInt<uint32_t>(value);
    const uint32_t scale = Pow10(decimals);
    const float scaledFloat = (value - static_cast<float>(intPart)) * static_cast<float>(scale);
    uint32_t fraction = ZYP_FloatToInt<uint32_t>(static_cast<double>(scaledFloat) + 0.5);
    if (fraction >= scale) {
        fraction -= scale;
        intPart += 1U;
    }

    // Integer digits first (whole), then as many fraction digits as still fit.
    char digits[kFloatStrDigits];
    uint32_t intDigits = 0U;
    do {
        digits[intDigits++] = static_cast<char>('0' + intPart % 10U);
        intPart /= 10U;
    } while (intPart != 0U && intDigits < kFloatStrDigits);
    for (uint32_t i = 0U; i < intDigits / 2U; ++i) {
        const char t = digits[i];
        digits[i] = digits[intDigits - 1U - i];
        digits[intDigits - 1U - i] = t;
    }
    uint32_t fracDigits = static_cast<uint32_t>(decimals);
    if (fracDigits > kFloatStrDigits - intDigits) {
        fracDigits = kFloatStrDigits - intDigits;
    }
    uint32_t divisor = scale;
    for (uint32_t i = 0U; i < fracDigits; ++i) {
        divisor /= 10U;
        digits[intDigits + i] = static_cast<char>('0' + (fraction / divisor) % 10U);
    }

    for (uint32_t i = 0U; i < intDigits; ++i) {
        SendChar(dev, digits[i]);
    }
    if (fracDigits > 0U) {
        SendChar(dev, '.');
        for (uint32_t i = 0U; i < fracDigits; ++i) {
            SendChar(dev, digits[intDigits + i]);
        }
    }
    SendChar(dev, ' ');
}

void __uart_put_uint_base(HW_UART_ZYP_Dev* dev, uint32_t v, uint32_t base, uint8_t upper) {
    if (base < 2U) {
        return;  // no digits in base 0 or 1
    }
    char digits[kUintDigits];
    uint32_t n = 0U;
    do {
        const uint32_t digit = v % base;
        uint32_t ch;
        if (digit < 10U) {
            ch = '0' + digit;
        } else {
            ch = (upper != 0U ? 'A' : 'a') + (digit - 10U);
        }
        digits[n++] = static_cast<char>(static_cast<uint8_t>(ch));
        v /= base;
    } while (v != 0U && n < kUintDigits);
    while (n > 0U) {
        SendChar(dev, digits[--n]);
    }
}

void __uart_put_int_dec(HW_UART_ZYP_Dev* dev, int32_t v) {
    if (v < 0) {
        SendChar(dev, '-');
        // Negated in unsigned arithmetic, so the most negative value works.
        __uart_put_uint_base(dev, 0U - static_cast<uint32_t>(v), 10U, 0U);
    } else {
        __uart_put_uint_base(dev, static_cast<uint32_t>(v), 10U, 0U);
    }
}

void __uart_put_float(HW_UART_ZYP_Dev* dev, double v, int decimals) {
    decimals = ClampDecimals(decimals);
    if (SendNonFinite(dev, v)) {
        return;
    }
    const bool negative = v < 0.0;
    const double magnitude = negative ? -v : v;
    if (magnitude >= kTwoPow32) {
        __uart_put_sci(dev, v, decimals);
        return;
    }
    uint32_t intPart = ZYP_FloatToInt<uint32_t>(magnitude);
    const uint32_t scale = Pow10(decimals);
    uint32_t fraction = ScaledFraction(magnitude - static_cast<double>(intPart), scale);
    if (fraction >= scale) {
        if (intPart == std::numeric_limits<uint32_t>::max()) {
            __uart_put_sci(dev, v, decimals);  // rounds up to 2^32
            return;
        }
        fraction -= scale;
        intPart += 1U;
    }
    if (negative) {
        SendChar(dev, '-');
    }
    __uart_put_uint_base(dev, intPart, 10U, 0U);
    if (decimals > 0) {
        SendChar(dev, '.');
        SendFractionDigits(dev, fraction, decimals);
    }
}

void __uart_put_sci(HW_UART_ZYP_Dev* dev, double v, int decimals) {
    decimals = ClampDecimals(decimals);
    if (SendNonFinite(dev, v)) {
        return;  // the normalisation below needs a finite value
    }
    if (v == 0.0) {
        SendChar(dev, '0');
        if (decimals > 0) {
            SendChar(dev, '.');
            SendFractionDigits(dev, 0U, decimals);
        }
        SendText(dev, "e+00");
        return;
    }
    if (v < 0.0) {
        SendChar(dev, '-');
        v = -v;
    }

    // Finite and non-zero: at most 309 divisions or 324 multiplications.
    int exponent = 0;
    while (v >= 10.0) {
        v /= 10.0;
        ++exponent;
    }
    while (v < 1.0) {
        v *= 10.0;
        --exponent;
    }

    uint32_t leading = ZYP_FloatToInt<uint32_t>(v);
    const uint32_t scale = Pow10(decimals);
    uint32_t fraction = ScaledFraction(v - static_cast<double>(leading), scale);
    if (fraction >= scale) {
        fraction -= scale;
        leading += 1U;
        if (leading >= 10U) {
            leading = 1U;
            ++exponent;
        }
    }

    SendChar(dev, static_cast<char>('0' + leading));
    if (decimals > 0) {
        SendChar(dev, '.');
        SendFractionDigits(dev, fraction, decimals);
    }
    SendChar(dev, 'e');
    SendChar(dev, exponent < 0 ? '-' : '+');
    uint32_t magnitude = static_cast<uint32_t>(exponent < 0 ? -exponent : exponent);
    char digits[kExponentDigits];
    uint32_t n = 0U;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U && n < kExponentDigits);
    if (n < 2U) {
        digits[n++] = '0';
    }
    while (n > 0U) {
        SendChar(dev, digits[--n]);
    }
}
