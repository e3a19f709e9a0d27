/*
 * Relies on the GNU strerror_r, which returns the text's address instead of a status.
 */
#include "lib/err/Err.h"

#include <cstring>

#include "lib/misc/Assert.h"

const char* ErrStrerror(int number, char* buffer, size_t size)
{
   const char* text = strerror_r(number, buffer, size);
   VERIFY(text != nullptr);
   return text;
}
