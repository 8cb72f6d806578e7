// Durations in the unit-letter notation of the system's texts and options: "1h30m", "1.5h",
// "300ms", "-2m"; printed as "2m0s", "850ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::duration {

using Nanos = std::chrono::nanoseconds;

// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// μs, ms, s, m, h); "0" alone is zero. Fails with `time: invalid duration "x"`,
// `time: missing unit in duration "x"` or `time: unknown unit "u" in duration "x"`.
[[nodiscard]] Result<Nanos> parse(std::string_view s);

// Hours, minutes and seconds without leading zero units ("1h0m0s", "2m0s", "1.234s"); below one
// second in ms, µs or ns ("850ms", "1.5µs", "100ns"); "0s" for zero.
std::string format(Nanos d);

// d rounded to a multiple of m, halves away from zero (not to even, as std::chrono::round does);
// d unchanged when m is not positive; saturated at the limits.
Nanos round(Nanos d, Nanos m);

}  // namespace ludra::duration
