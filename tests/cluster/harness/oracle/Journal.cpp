/*
 * Splits a journal's text into timed entries and reads the fields of the HalVmOp ones. ReadJournal
 * hands a file's content to ParseJournal, and ParseVmOp then takes one entry at a time. Input that
 * does not fit is skipped or refused without a message, so callers see only what could be read.
 */
#include "tests/cluster/harness/oracle/Journal.h"

#include <fstream>
#include <iterator>

namespace OvoCluster {
namespace Oracle {

namespace {

bool AllDigits(const std::string& text)
{
   return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "<key>=<value>" at position, the value running up to the next blank.
bool Field(const std::string& text, size_t& position, const std::string& key, std::string& value)
{
   const std::string prefix = key + "=";
   if (text.compare(position, prefix.size(), prefix) != 0) {
      return false;
   }
   size_t start = position + prefix.size();
   size_t blank = text.find(' ', start);
   // The value must be non-empty and have a blank after it, so a line's last field cannot be read
   // this way. The position moves only on success, to the start of the next field.
   if (blank == std::string::npos || blank == start) {
      return false;
   }
   value = text.substr(start, blank - start);
   position = blank + 1;
   return true;
}

} // namespace

std::vector<JournalEntry> ParseJournal(const std::string& text)
{
   std::vector<JournalEntry> entries;
   size_t position = 0;
   for (;;) {
      size_t end = text.find('\n', position);
      if (end == std::string::npos) {
         break;
      }
      const std::string line = text.substr(position, end - position);
      position = end + 1;
      size_t blank = line.find(' ');
      // Eighteen digits always fit an int64_t, so stoll cannot overflow. A line that starts with a
      // blank has an empty time, which AllDigits refuses.
      if (blank == std::string::npos || !AllDigits(line.substr(0, blank)) || blank > 18) {
         continue;
      }
      JournalEntry entry;
      entry.micros = std::stoll(line.substr(0, blank));
      size_t eventEnd = line.find(' ', blank + 1);
      entry.event = line.substr(blank + 1, eventEnd == std::string::npos ? std::string::npos : eventEnd - blank - 1);
      // Two blanks after the time would leave the event empty.
      if (entry.event.empty()) {
         continue;
      }
      if (eventEnd != std::string::npos) {
         entry.rest = line.substr(eventEnd + 1);
      }
      entries.push_back(entry);
   }
   return entries;
}

std::vector<JournalEntry> ReadJournal(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return {};
   }
   return ParseJournal(std::string(std::istreambuf_iterator<char>(in), {}));
}

bool ParseVmOp(const JournalEntry& entry, VmOp& out)
{
   if (entry.event != kVmOpEvent) {
      return false;
   }
   const std::string& text = entry.rest;
   const std::string vmKey = "vm=";
   const std::string resultKey = " result=";
   VmOp op;
   size_t position = 0;
   // Each Field call moves the position on, which enforces the order host, op, vm.
   if (!Field(text, position, "host", op.host) || !Field(text, position, "op", op.op) ||
       text.compare(position, vmKey.size(), vmKey) != 0) {
      return false;
   }
   size_t result = text.rfind(resultKey);
   size_t vmStart = position + vmKey.size();
   // Also refuses an empty VM id, where " result=" starts right at vmStart. "vm=/a b.cfg
   // result=ok" gives "/a b.cfg" and "ok".
   if (result == std::string::npos || result <= vmStart) {
      return false;
   }
   op.vm = text.substr(vmStart, result - vmStart);
   op.result = text.substr(result + resultKey.size());
   if (op.result.empty() || op.result.find(' ') != std::string::npos) {
      return false;
   }
   op.micros = entry.micros;
   // Written only once all fields are read, so a refused entry leaves the caller's value as it
   // was.
   out = op;
   return true;
}

} // namespace Oracle
} // namespace OvoCluster
