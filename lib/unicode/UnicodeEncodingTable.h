#pragma once

#include "lib/unicode/UnicodeTypes.h"

// One row of the encoding table; names end at the first null entry.
struct UnicodeEncodingRow {
   int ianaNumber;          // -1 where the registry has none
   int windowsCodePage;     // -1 where none
   StringEncoding encoding;
   bool supported;          // a name of an unsupported row is recognised but yields -2
   int preferredName;       // index into names
   const char* names[20];
};

extern const UnicodeEncodingRow kUnicodeEncodingRows[];
extern const int kUnicodeEncodingRowCount;
