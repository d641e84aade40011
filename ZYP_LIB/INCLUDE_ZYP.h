// Common header of the module library: integer types, status codes, lock values,
// and the one saturating float-to-integer conversion used everywhere.
#ifndef INCLUDE_ZYP_H
#define INCLUDE_ZYP_H

#include <cstdint>
#include <limits>
#include <type_traits>

// Status codes of the library's operations.
#define __ZYP_OK 0
#define __ZYP_ERROR 1
#define __ZYP_BUSY 99

// Values of the `lock` byte that ends every device record.
#define __ZYP_LOCKED 101
#define __ZYP_UNLOCKED 102

// Transfer direction.
#define __ZYP_RW_W 0
#define __ZYP_RW_R 1

// Boot markers of a bootloader and application pair (read by neither here).
#define __ZYP_BL_APP 0xA503
#define __ZYP_BL_UPDATE 0xA501

// Debug printing is compiled out of the firmware.
#define __ZYP_PRINT_ENABLE 0
#define __ZYP_DEBUG_ENABLE 0
#define printf_ZYP(...) ((void)0)

// Truncates toward zero and saturates at the limits of T; NaN gives 0.
// A plain cast of an out-of-range float is undefined behaviour, so every
// float-to-integer conversion in the firmware goes through here.
template <typename T, typename F>
constexpr T ZYP_FloatToInt(F value) {
    static_assert(std::is_integral_v<T> && std::is_floating_point_v<F>);
    if (!(value == value)) {
        return 0;  // NaN
    }
    // Both limits are exactly representable as F: min is 0 or -2^n, and
    // max + 1 is 2^n.
    constexpr F lo = static_cast<F>(std::numeric_limits<T>::min());
    constexpr F hiExclusive = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F(2);
    if (value <= lo) {
        return std::numeric_limits<T>::min();
    }
    if (value >= hiExclusive) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

#endif
