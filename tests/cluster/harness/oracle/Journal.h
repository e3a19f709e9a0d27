#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The oracle's own reading of a host's journal ("<host>/journal/journal").
//
// One line per event, "<CLOCK_MONOTONIC µs> <event>\n", appended with one
// write per line; every agent process starts its part of the file with
// "<µs> start pid=<pid>". The host layer journals each VM operation once its
// outcome is known:
//
//   <µs> HalVmOp host=<host id> op=<op> vm=<VM id> result=<result>
//
//   op      PowerOn, PowerOff, Terminate, ShutdownGuest, GuestOff (the guest
//           went down after ShutdownGuest), Reset, RegisterVm, Unregister,
//           LocalOn, LocalOff (the harness's "vms-powered-on" word)
//   VM id   the VM's configuration path ("/ulmo/volumes/ds1/vm-1/vm-1.cfg");
//           it may hold blanks, so it runs up to the last " result="
//   result  "ok", the fault's type name ("zeb.fault.FileLocked"), or
//           "refused-locked" (a local power-on refused: another host holds
//           the VM's lock); never a blank
namespace OvoCluster {
namespace Oracle {

struct JournalEntry {
   int64_t micros = 0;
   // The event's first word ("start", "HalVmOp", …) and what follows its blank.
   std::string event;
   std::string rest;
};

constexpr const char* kStartEvent = "start";
constexpr const char* kVmOpEvent = "HalVmOp";

// Lines that do not begin with a time and an event are skipped, and so is a
// last line without its line feed: its write may still be under way.
std::vector<JournalEntry> ParseJournal(const std::string& text);
// The file's entries; none when there is no file.
std::vector<JournalEntry> ReadJournal(const std::string& path);

struct VmOp {
   int64_t micros = 0;
   std::string host;
   std::string op;
   std::string vm;
   std::string result;

   bool Ok() const { return result == "ok"; }
};

// False unless the entry is a HalVmOp line with all four fields, in order.
bool ParseVmOp(const JournalEntry& entry, VmOp& out);

} // namespace Oracle
} // namespace OvoCluster
