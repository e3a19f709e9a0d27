#pragma once

namespace Lattix {

// The process-wide mark that static initialisation is over; main sets it
// once at its start. Until then only the "safe" logger accessors may be used.
void SetStaticInitCompleted();
bool IsStaticInitCompleted();

// The application object sets this mark once its plug-ins are initialised.
void SetPluginInitCompleted();
bool IsPluginInitCompleted();

} // namespace Lattix
