/*
 * Turns a caller's function into a log output by filling a LogOutput with the write, attach and
 * destroy hooks that the facility calls. An output can be built alone and registered later, or
 * built and registered in one step.
 */
#include <cstdlib>
#include <cstring>

#include "lib/log/LogFacility.h"
#include "lib/log/LogFacilityInt.h"
#include "lib/misc/Assert.h"

namespace {

// Hands the line on with the facility lock released, so that the receiver may log again.
void CustomWrite(LogOutput* output, const LogRecord* record, char* text, size_t length)
{
   LogFacility* facility = output->facility;
   VERIFY(facility != nullptr && LogFacilityLockHeld(facility));
   // The line may sit in the middle of a longer text. For "a\nb\n" the first line has length 2, so
   // the 'b' at index 2 becomes the terminator, the callback sees "a\n", and the 'b' is put back
   // for the next line.
   char saved = text[length];
   text[length] = '\0';
   LogFacilityUnlock(facility);
   output->callback(record->level->number, text);
   LogFacilityLock(facility);
   text[length] = saved;
}

bool CustomAttach(LogOutput*)
{
   return true;
}

void CustomDestroy(LogOutput* output)
{
   free(output->name);
   free(output);
}

} // namespace

LogOutput* LogCustomOutput_New(const char* name, LogCustomOutputCallback callback,
                               int minLogLevel)
{
   if (name == nullptr || callback == nullptr || minLogLevel < -1 ||
       minLogLevel > LOG_LEVEL_COUNT) {
      return nullptr;
   }
   LogOutput* output = static_cast<LogOutput*>(calloc(1, sizeof(LogOutput)));
   char* nameCopy = strdup(name);
   // Either allocation may have failed; free accepts null, so one path cleans up both.
   if (output == nullptr || nameCopy == nullptr) {
      free(output);
      free(nameCopy);
      return nullptr;
   }
   output->signature = LOG_OUTPUT_SIGNATURE;
   output->type = LOG_OUTPUT_TYPE_CUSTOM;
   output->wholeMessage = false;
   output->name = nameCopy;
   output->minLogLevel = minLogLevel;
   // If this is the first output registered, the facility's stderr threshold becomes -1, which
   // ends the stderr copies of ordinary levels.
   output->minStderrLevel = -1;
   output->write = CustomWrite;
   output->attach = CustomAttach;
   output->destroy = CustomDestroy;
   output->callback = callback;
   return output;
}

LogOutput* LogFacility_CreateCustomOutput(LogCustomOutputCallback callback, int minLogLevel)
{
   LogOutput* output = LogCustomOutput_New("custom", callback, minLogLevel);
   if (output == nullptr) {
      return nullptr;
   }
   if (!LogFacility_RegisterOutput(output)) {
      // A refused output has no facility set, so the destroy call accepts it. A second "custom"
      // output ends here, since its type and name are already registered.
      LogFacility_DestroyOutput(output);
      return nullptr;
   }
   return output;
}
