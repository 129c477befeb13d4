#pragma once
// printf-style formatting into a string, for the front end's report lines.
#include <cstdio>
#include <string>

namespace tessivo {

// A line of up to 511 characters (longer output is cut).
inline std::string Format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

}  // namespace tessivo
