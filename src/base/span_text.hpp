// The text form of an elapsed time, as in "850ns", "41.2µs", "3.52ms" or "1m0.25s".
#pragma once

#include <chrono>
#include <string>

// The largest fitting unit (ns, µs, ms, then s with m and h in front from one minute on);
// decimals are cut, not rounded, and trailing zeros dropped. Negative spans get a "-".
std::string spanText(std::chrono::nanoseconds d);
