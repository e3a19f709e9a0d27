#include "tests/cluster/harness/oracle/HostAgentJournal.h"

#include <map>

namespace OvoCluster {
namespace Oracle {

namespace {

// The table is also the filter: an op that is not a key here is left out of the result.
const std::map<std::string, std::string>& OpNames()
{
   static const std::map<std::string, std::string> names = {
      {"PowerOnVM_Task", "PowerOn"},
      {"PowerOffVM_Task", "PowerOff"},
      {"ResetVM_Task", "Reset"},
      {"TerminateVM", "Terminate"},
      {"ShutdownGuest", "ShutdownGuest"},
      {"GuestShutdownDone", "GuestOff"},
      {"RegisterVM_Task", "RegisterVm"},
      {"RegisterVmForFailover_Task", "RegisterVm"},
      {"UnregisterVM", "Unregister"},
      {"LocalPowerOn", "LocalOn"},
   };
   return names;
}

// The value of " <key>=" up to the next blank, or to the end for the last field.
bool FieldOf(const std::string& line, const std::string& key, std::string& value)
{
   // The leading blank keeps a key from matching the tail of a longer one, which is why the caller
   // puts a blank before the first field.
   const std::string prefix = " " + key + "=";
   size_t start = line.find(prefix);
   if (start == std::string::npos) {
      return false;
   }
   start += prefix.size();
   size_t end = line.find(' ', start);
   value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
   return !value.empty();
}

// An empty result means there is no usable VM, and the caller skips the line. With root
// "/ulmo/volumes", "[ds1]_dir/f.cfg" becomes "/ulmo/volumes/ds1/dir/f.cfg".
std::string VmId(const std::string& field, const std::string& root)
{
   if (field == "-") {
      return "";
   }
   // This test must come before the one for "[", which "[]" would pass too, only to be refused for
   // its empty name.
   if (field.rfind("[]", 0) == 0) {
      return field.substr(2);
   }
   if (field.rfind("[", 0) == 0) {
      size_t close = field.find(']');
      if (close == std::string::npos || close == 1) {
         return "";
      }
      // The blank after the datastore's name was journalled as "_".
      size_t rest = close + 1;
      if (rest < field.size() && field[rest] == '_') {
         ++rest;
      }
      return root + "/" + field.substr(1, close - 1) + "/" + field.substr(rest);
   }
   return field;
}

} // namespace

std::vector<JournalEntry> HostAgentVmOps(const std::string& text, const std::string& volumesRoot)
{
   std::vector<JournalEntry> ops;
   for (const JournalEntry& line : ParseJournal(text)) {
      // The stand-in's first field is the host; ParseJournal took it for the event.
      const std::string whole = " " + line.event + " " + line.rest;
      std::string host, vm, op, outcome;
      if (!FieldOf(whole, "host", host) || !FieldOf(whole, "vm", vm) || !FieldOf(whole, "op", op) ||
          !FieldOf(whole, "outcome", outcome)) {
         continue;
      }
      auto name = OpNames().find(op);
      const std::string id = VmId(vm, volumesRoot);
      if (name == OpNames().end() || id.empty() || outcome == "queued" || outcome == "stalled") {
         continue;
      }
      std::string result = outcome;
      if (outcome == "success" || outcome == "ok" || (op == "GuestShutdownDone" && outcome == "poweredOff")) {
         result = "ok";
      } else if (op == "LocalPowerOn" && outcome.find("FileLocked") != std::string::npos) {
         // A substring match also takes a qualified name such as "zeb.fault.FileLocked". A PowerOn
         // refused this way keeps its fault name.
         result = "refused-locked";
      }
      JournalEntry entry;
      entry.micros = line.micros;
      entry.event = kVmOpEvent;
      // ParseVmOp demands exactly this order of fields, with the result last.
      entry.rest = "host=" + host + " op=" + name->second + " vm=" + id + " result=" + result;
      ops.push_back(entry);
   }
   return ops;
}

} // namespace Oracle
} // namespace OvoCluster
