#pragma once

#include "lib/dict/Dictionary.h"

// Shared by the dictionary core and its loader.

// A new untyped entry (the name and value are taken over).
DictionaryEntry* DictionaryAddEntry(Dictionary* dictionary, char* name, int32_t type,
                                    DictionaryValue value, bool fromDefault);
// Zero-fills, then frees (errno is kept).
void DictionaryFreeString(char* string);
