#pragma once

#include "lib/misc/Panic.h"

// Fatal checks of the C library. All of them stay on in every build: a broken precondition
// here would otherwise turn into a wild pointer further down.
#define ASSERT(condition) \
   ((condition) ? (void)0 : ::Panic("ASSERT %s:%d\n", __FILE__, __LINE__))
#define VERIFY(condition) \
   ((condition) ? (void)0 : ::Panic("VERIFY %s:%d\n", __FILE__, __LINE__))
#define NOT_REACHED() ::Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED() ::Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
