#pragma once

#include "lib/ssl/SSLEntryPoints.h"

// Internals of the binding: one slot per table entry, read by the wrappers.

#define SSL_HIDDEN __attribute__((visibility("hidden")))

#define SSL_DECLARE_SLOT_SYMBOL(library, name, symbol) extern "C" SSL_HIDDEN void* SSLSlot_##name;
#define SSL_DECLARE_SLOT(library, name) extern "C" SSL_HIDDEN void* SSLSlot_##name;
SSL_ENTRY_POINTS(SSL_DECLARE_SLOT_SYMBOL, SSL_DECLARE_SLOT, SSL_DECLARE_SLOT)
#undef SSL_DECLARE_SLOT_SYMBOL
#undef SSL_DECLARE_SLOT

// The entry point of a table name with its 1.0.2 type, for names 3.0 keeps only as macros.
#define SSL_ENTRY(name, type) (reinterpret_cast<type>(SSLSlot_##name))

// Resolves every entry of the table from the two handles; a mandatory entry that does not
// resolve is fatal.
void SSLResolveEntryPoints(void* cryptoHandle, void* sslHandle);

// The binding's own function standing in for a name that 3.0 keeps only as a macro.
void* SSLShimFor(const char* name);
