#pragma once

#include <cstdint>
#include <string>

namespace OvoTest {

// The error line of a setting read outside its range.
inline std::string OutOfRangeLine(const std::string& key, const std::string& value, int64_t defaultValue)
{
   return key + " out of range: " + value + ", ignoring and using default:" + std::to_string(defaultValue);
}

} // namespace OvoTest
