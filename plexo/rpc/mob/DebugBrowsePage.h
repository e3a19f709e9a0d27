#pragma once

#include "lattix/main/Writer.h"

namespace Plexo {

// The frame of every object browser page: the document type, the style sheet
// and the page script, up to the start of the body.
void WriteDebugPageHead(Lattix::Writer* writer);
// "  </body></html>".
void WriteDebugPageEnd(Lattix::Writer* writer);

} // namespace Plexo
