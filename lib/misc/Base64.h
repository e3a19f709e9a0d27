#pragma once

#include <cstddef>
#include <cstdint>

// Base64 with the standard alphabet and '=' padding (RFC 4648).

// False, with nothing written and *written 0, when the destination is smaller than
// 4 * ceil(count / 3) + 1. The written length excludes the NUL; written may be null.
bool Base64_Encode(const uint8_t* source, size_t count, char* destination, size_t size,
                   size_t* written);
// Blanks, tabs and line breaks are skipped; NUL or '=' ends the text. A length other than -1
// must be a multiple of 4. False (and *decoded 0) for a foreign character or a full destination.
bool Base64_ChunkDecode(const char* text, ptrdiff_t length, uint8_t* destination, size_t size,
                        size_t* decoded);
bool Base64_Decode(const char* text, uint8_t* destination, size_t size, size_t* decoded);
// The encoded size with its NUL.
size_t Base64_EncodedLength(const uint8_t* source, size_t count);
size_t Base64_DecodedLength(const char* text, size_t length);
// New buffers (release with free); false and a null result on failure.
bool Base64_EasyEncode(const uint8_t* source, size_t count, char** result);
bool Base64_EasyDecode(const char* text, uint8_t** result, size_t* length);
