/*
 * Keeps log lines in a fixed ring of bytes until an output can take them. An entry is a two-byte
 * length, the raw LogRecord and the unterminated text; start marks the oldest entry and used
 * counts the filled bytes, so new data goes in at offset used. Storing discards the oldest entries
 * to make room, and flushing hands entries on oldest first. Callers hold the facility lock, which
 * guards both counters.
 */
#include <algorithm>
#include <cstring>

#include "lib/log/LogFacilityInt.h"
#include "lib/misc/Assert.h"
#include "lib/misc/CodeSet.h"

namespace {

constexpr size_t kLengthSize = 2;
// Has to fit the two-byte length field, whose limit is 65535.
constexpr size_t kLargestEntry = sizeof(LogRecord) + LOG_MESSAGE_BUFFER_SIZE;  // 32912

void RingWrite(LogEarlyBuffer* buffer, size_t offset, const void* data, size_t size)
{
   const unsigned char* bytes = static_cast<const unsigned char*>(data);
   size_t position = (buffer->start + offset) % LOG_EARLY_BUFFER_SIZE;
   // Splits a copy that runs past the end: 30 bytes at a position 10 short of the end put 10 there
   // and 20 at the front. Without a wrap the second copy has size 0.
   size_t first = std::min(size, LOG_EARLY_BUFFER_SIZE - position);
   memcpy(buffer->bytes + position, bytes, first);
   memcpy(buffer->bytes, bytes + first, size - first);
}

void RingRead(const LogEarlyBuffer* buffer, size_t offset, void* data, size_t size)
{
   unsigned char* bytes = static_cast<unsigned char*>(data);
   size_t position = (buffer->start + offset) % LOG_EARLY_BUFFER_SIZE;
   size_t first = std::min(size, LOG_EARLY_BUFFER_SIZE - position);
   memcpy(bytes, buffer->bytes + position, first);
   memcpy(bytes + first, buffer->bytes, size - first);
}

// The stored length of the oldest entry (record and text).
size_t OldestLength(const LogEarlyBuffer* buffer)
{
   uint16_t length;
   RingRead(buffer, 0, &length, kLengthSize);
   VERIFY(length != 0 && length <= kLargestEntry);
   return length;
}

void DropOldest(LogEarlyBuffer* buffer, size_t length)
{
   // The stored length leaves out its own two bytes, so they are added here: with a 144-byte
   // record, a 10-byte text is stored as 154 and start moves by 156.
   buffer->start = (buffer->start + kLengthSize + length) % LOG_EARLY_BUFFER_SIZE;
   buffer->used -= kLengthSize + length;
   if (buffer->used == 0) {
      // An empty ring starts over at 0, so the next entry is laid down in one piece.
      buffer->start = 0;
   }
}

} // namespace

void LogEarlyBuffer_Put(LogEarlyBuffer* buffer, const LogRecord* record, const char* text,
                        size_t length)
{
   VERIFY(length <= LOG_MESSAGE_BUFFER_SIZE);
   size_t total = kLengthSize + sizeof(LogRecord) + length;
   while (LOG_EARLY_BUFFER_SIZE - buffer->used < total) {
      DropOldest(buffer, OldestLength(buffer));
   }
   uint16_t stored = static_cast<uint16_t>(sizeof(LogRecord) + length);
   size_t offset = buffer->used;
   RingWrite(buffer, offset, &stored, kLengthSize);
   // Copied byte for byte. The level and filter pointers inside stay valid because they refer to
   // static storage, and the time and thread name remain those of the original call.
   RingWrite(buffer, offset + kLengthSize, record, sizeof(LogRecord));
   RingWrite(buffer, offset + kLengthSize + sizeof(LogRecord), text, length);
   buffer->used += total;
}

void LogEarlyBuffer_Flush(LogFacility* facility)
{
   LogEarlyBuffer* buffer = &facility->early;
   char text[LOG_MESSAGE_BUFFER_SIZE + 1];
   while (buffer->used > 0) {
      size_t length = OldestLength(buffer);
      LogRecord record;
      RingRead(buffer, kLengthSize, &record, sizeof(LogRecord));
      size_t textLength = length - sizeof(LogRecord);
      size_t readLength = std::min(textLength, LOG_MESSAGE_BUFFER_SIZE);
      RingRead(buffer, kLengthSize + sizeof(LogRecord), text, readLength);
      if (readLength < textLength) {
         size_t cut = CodeSet_Utf8CutBoundary(text, readLength - 1);
         text[cut] = '\n';
         textLength = cut + 1;
      }
      // Uses the array's spare byte when the text fills all of LOG_MESSAGE_BUFFER_SIZE.
      text[textLength] = '\0';
      // Taken out before dispatch: an output may release the lock and another thread flush on.
      DropOldest(buffer, length);
      LogFacilityDispatch(facility, &record, text, textLength);
   }
}
