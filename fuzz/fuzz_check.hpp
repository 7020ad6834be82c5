// What every fuzz target shares: a failed check prints where and why, then aborts, so
// libFuzzer records the input as a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) fuzz::failed(__FILE__, __LINE__, #cond, std::string(__VA_ARGS__)); \
  } while (0)

namespace fuzz {

[[noreturn]] inline void failed(const char* file, int line, const char* what,
                                const std::string& detail) {
  std::fprintf(stderr, "\ncheck failed at %s:%d: %s %s\n", file, line, what, detail.c_str());
  std::abort();
}

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace fuzz
