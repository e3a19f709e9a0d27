#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The tool's own copy of the C library's decoder: a new buffer of the decoded bytes of the
// NUL-terminated text. Decoding stops at the first '=', white space is skipped and any other
// character outside the standard alphabet fails. On failure the result is null, the length
// 0 and false is returned; the caller frees the buffer.
bool Base64_EasyDecode(const char* text, uint8_t** result, size_t* resultLength);

namespace Pellorn {

// The decoded bytes of [begin, end), whose length must be a multiple of 4 (a broken
// invariant otherwise); empty when the text does not decode.
std::vector<uint8_t> Base64Decode(const char* begin, const char* end);
std::vector<uint8_t> Base64Decode(const std::string& text);

} // namespace Pellorn
