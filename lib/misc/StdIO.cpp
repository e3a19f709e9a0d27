#include "lib/misc/StdIO.h"

#include <cerrno>

#include "lib/misc/Assert.h"
#include "lib/misc/DynBuf.h"

namespace {

enum class Pass { More, LineEnded, Failed };

// Reads into the free room of the buffer until it is full or the line ends.
Pass ReadIntoRoom(FILE* stream, DynBuf* line, bool* anyRead)
{
   char* room = line->data + line->size;
   size_t free = line->capacity - line->size;
   size_t stored = 0;
   Pass pass = Pass::More;
   while (stored < free) {
      int c = getc_unlocked(stream);
      if (c == EOF) {
         pass = ferror(stream) ? Pass::Failed : Pass::LineEnded;
         break;
      }
      *anyRead = true;
      if (c == '\n') {
         pass = Pass::LineEnded;
         break;
      }
      if (c == '\r') {
         int next = getc_unlocked(stream);
         if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) {
            pass = Pass::Failed;
            break;
         }
         // The look-ahead may have met the end; the next call must read again.
         clearerr_unlocked(stream);
         pass = Pass::LineEnded;
         break;
      }
      room[stored++] = static_cast<char>(c);
   }
   DynBuf_SetSize(line, line->size + stored);
   return pass;
}

StdIOResult ReadLine(FILE* stream, DynBuf* line, size_t maximumLength)
{
   bool anyRead = false;
   for (;;) {
      if (!DynBuf_Enlarge(line, line->size + 1)) {
         errno = ENOMEM;
         return StdIO_Error;
      }
      Pass pass = ReadIntoRoom(stream, line, &anyRead);
      if (pass == Pass::Failed) {
         return StdIO_Error;
      }
      if (maximumLength != 0 && line->size >= maximumLength) {
         errno = E2BIG;
         return StdIO_Error;
      }
      if (pass == Pass::LineEnded) {
         break;
      }
   }
   if (!anyRead && feof_unlocked(stream)) {
      return StdIO_EOF;
   }
   if (!DynBuf_Append(line, "", 1)) {
      errno = ENOMEM;
      return StdIO_Error;
   }
   return StdIO_Success;
}

} // namespace

StdIOResult StdIO_NextLine(FILE* stream, char** lineOut, size_t maximumLength, size_t* lengthOut)
{
   ASSERT(stream != nullptr && lineOut != nullptr);
   DynBuf line;
   DynBuf_Init(&line);
   flockfile(stream);
   StdIOResult result = ReadLine(stream, &line, maximumLength);
   funlockfile(stream);
   if (result != StdIO_Success) {
      DynBuf_Destroy(&line);
      return result;
   }
   if (lengthOut != nullptr) {
      *lengthOut = line.size - 1;
   }
   *lineOut = static_cast<char*>(DynBuf_Detach(&line));
   return StdIO_Success;
}
