// The execution benchmarks on plain containers, the yardstick of the agent's
// execution module: the recommendation grouped by host in a hash map, each
// group written with string appends in the same text form and framed into a
// byte buffer kept per slave; the texts unframed and read back with strtol;
// a command's 100 actions looked up in a priority table, queued in priority
// buckets and the first 32 handed to a work list. No type system, reference
// counting, lock ranks, logging or long-running operations. Built without
// the project's include paths.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ExecutionBench.h"

namespace {

namespace Ex = OvoBench::Execution;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// The two vectors run in parallel: flags[i] belongs to vms[i]. Write walks vms and indexes flags
// by the same position, so every append must grow both.
struct Command {
   std::string id;
   std::vector<std::string> vms;
   std::vector<bool> flags;
};

// The id is the own host's id, the sequence in decimal and a scrambled form of it in hex. The
// multiplication is done in unsigned arithmetic and wraps modulo 2^32, so sequence 1 ends in
// ":1:9e3779b1". Text beyond 63 characters would be cut by snprintf.
std::string CommandId(int32_t sequence)
{
   char text[64];
   std::snprintf(text, sizeof text, "%s:%d:%x", Ex::HostId(0).c_str(), sequence,
                 static_cast<unsigned>(sequence * 2654435761u));
   return text;
}

// The length in front lets ReadString take the bytes without searching for a delimiter, so a value
// may itself contain spaces. "/v" becomes "2 /v".
void AppendString(const std::string& value, std::string& out)
{
   out += std::to_string(value.size());
   out += ' ';
   out += value;
}

// "<id> 0 <count> " and "<path> <flag> " per VM, each string length-prefixed.
std::string Write(const Command& command)
{
   std::string text;
   AppendString(command.id, text);
   // No space precedes the 0, because the id's length already tells where the id ends. Id "a" with
   // one flagged VM "/v" gives "1 a0 1 2 /v 1 ".
   text += "0 ";
   text += std::to_string(command.vms.size());
   text += ' ';
   for (size_t index = 0; index < command.vms.size(); ++index) {
      AppendString(command.vms[index], text);
      text += command.flags[index] ? " 1 " : " 0 ";
   }
   return text;
}

// An 8-byte header (type, length), the text's length, the text.
std::vector<char> Frame(int32_t type, const std::string& text)
{
   const uint32_t textLength = static_cast<uint32_t>(text.size());
   // The length covers the whole message, header included: a text of 10 bytes makes a message of
   // 22. The fields are copied in the machine's own byte order, which Unframe reads back the same
   // way.
   const uint32_t length = 8 + 4 + textLength;
   std::vector<char> message(length);
   std::memcpy(message.data(), &type, 4);
   std::memcpy(message.data() + 4, &length, 4);
   std::memcpy(message.data() + 8, &textLength, 4);
   std::memcpy(message.data() + 12, text.data(), text.size());
   return message;
}

bool Unframe(const std::vector<char>& message, std::string& text)
{
   uint32_t textLength = 0;
   if (message.size() < 12) {
      return false;
   }
   std::memcpy(&textLength, message.data() + 8, 4);
   // The stored length must account for every byte of the message. A sum that wraps past 32 bits
   // lands below 12 and cannot equal a size that passed the check above.
   if (textLength + 12 != message.size()) {
      return false;
   }
   text.assign(message.data() + 12, textLength);
   return true;
}

// The cursor moves only on success, and then stands just behind the string's last byte. From "2 /v
// 1 " it takes "/v" and stops at the space before the 1. strtol needs the terminating NUL that
// std::string keeps behind its data.
bool ReadString(const char*& at, const char* end, std::string& out)
{
   char* after = nullptr;
   const long length = std::strtol(at, &after, 10);
   if (after == at || *after != ' ' || length < 0 || after + 1 + length > end) {
      return false;
   }
   out.assign(after + 1, static_cast<size_t>(length));
   at = after + 1 + length;
   return true;
}

// strtol skips leading spaces, so the caller need not consume the separator before a number. The
// cursor stops right after the last digit.
bool ReadNumber(const char*& at, long& out)
{
   char* after = nullptr;
   out = std::strtol(at, &after, 10);
   if (after == at) {
      return false;
   }
   at = after;
   return true;
}

// The VMs are appended to whatever the command already holds, so the caller passes a fresh one.
// After a false return it may be partly filled. The number after the id is parsed to get past it
// and then ignored.
bool Read(const std::string& text, Command& command)
{
   const char* at = text.data();
   const char* end = at + text.size();
   long type = 0;
   long count = 0;
   if (!ReadString(at, end, command.id) || !ReadNumber(at, type) || !ReadNumber(at, count) || count < 0) {
      return false;
   }
   // A count larger than the entries present ends in a failed ReadString, since strtol finds no
   // digits at the end of the text.
   for (long index = 0; index < count; ++index) {
      std::string vm;
      long flag = 0;
      while (at < end && *at == ' ') {
         ++at;
      }
      if (!ReadString(at, end, vm) || !ReadNumber(at, flag)) {
         return false;
      }
      command.vms.push_back(vm);
      command.flags.push_back(flag != 0);
   }
   return true;
}

// The priority is used directly as an index into StartCommand's eight buckets, so it must stay
// within 0 to 7.
struct Action {
   std::string vm;
   std::string op;
   int32_t priority = 0;
   bool running = false;
};

// Each benchmark method prepares its input, times only the work between two clock readings, checks
// the outcome afterwards and returns the seconds. A failed check returns -1 and leaves its reason
// in Error().
class PlainExecution {
public:
   PlainExecution()
   {
      for (int host = 1; host <= Ex::kSlaveCount; ++host) {
         hostIndex_.push_back(Ex::HostId(host));
      }
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         vms_.push_back(Ex::VmId(vm));
         // Slaves are numbered from 1 but hostIndex_ starts at 0, so slave 1 is stored as index 0.
         recommended_.push_back(Ex::SlaveOf(vm) - 1);
         priorities_[Ex::VmId(vm)] = Ex::kRestartPriority;
      }
      // The ordered map puts commands_ in ascending slave number.
      std::map<int, Command> bySlave;
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         Command& command = bySlave[Ex::SlaveOf(vm)];
         if (command.id.empty()) {
            command.id = CommandId(sequence_++);
         }
         command.vms.push_back(Ex::VmId(vm));
         // Alternating flags make Texts write and read both values.
         command.flags.push_back(vm % 2 == 0);
      }
      for (auto& entry : bySlave) {
         commands_.push_back(entry.second);
      }
   }

   double Construct()
   {
      // The previous run's messages are released before the clock starts, so freeing them is not
      // measured.
      sent_.clear();
      executionHosts_.clear();
      const Clock::time_point start = Clock::now();
      std::unordered_map<std::string, Command> commands;
      for (size_t index = 0; index < vms_.size(); ++index) {
         const std::string& host = hostIndex_[static_cast<size_t>(recommended_[index])];
         Command& command = commands[host];
         // An empty id marks a command that the lookup has just created, so each host's command
         // draws one sequence number.
         if (command.id.empty()) {
            command.id = CommandId(sequence_++);
         }
         executionHosts_.emplace_back(vms_[index], host);
         command.vms.push_back(vms_[index]);
         command.flags.push_back(false);
      }
      for (const auto& entry : commands) {
         sent_[entry.first].push_back(Frame(Ex::kMessageType, Write(entry.second)));
      }
      const Clock::time_point end = Clock::now();
      // This holds only if every slave is recommended for at least one VM, as a host without VMs
      // gets no command.
      if (sent_.size() != static_cast<size_t>(Ex::kSlaveCount)) {
         return Fail("not every slave got its command");
      }
      return Seconds(start, end);
   }

   double Texts()
   {
      size_t vms = 0;
      const Clock::time_point start = Clock::now();
      for (const Command& command : commands_) {
         std::vector<char> message = Frame(Ex::kMessageType, Write(command));
         std::string text;
         // A new command per message is required because Read appends. A message that fails to
         // unframe or parse adds no VMs, which the total below exposes.
         Command read;
         if (Unframe(message, text) && Read(text, read)) {
            vms += read.vms.size();
         }
      }
      const Clock::time_point end = Clock::now();
      if (vms != static_cast<size_t>(Ex::kVmCount)) {
         return Fail("the texts read back name " + std::to_string(vms) + " VMs");
      }
      return Seconds(start, end);
   }

   double StartCommand()
   {
      Command command;
      command.id = CommandId(sequence_++);
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         command.vms.push_back(Ex::VmId(vm));
         command.flags.push_back(false);
      }
      std::vector<std::unique_ptr<Action>> owned;
      std::unordered_map<std::string, Action*> byVm;
      // One queue per priority, appended in command order, so equal priorities start first come,
      // first served.
      std::deque<Action*> buckets[8];
      std::vector<std::function<void()>> started;
      std::mutex lock;
      const Clock::time_point start = Clock::now();
      for (size_t index = 0; index < command.vms.size(); ++index) {
         owned.emplace_back(new Action);
         Action& action = *owned.back();
         action.vm = command.vms[index];
         action.op = command.id + "-" + std::to_string(index);
         auto priority = priorities_.find(action.vm);
         action.priority = priority == priorities_.end() ? 0 : priority->second;
      }
      {
         std::lock_guard<std::mutex> guard(lock);
         for (const std::unique_ptr<Action>& action : owned) {
            // Only the first action for a VM is queued; a second one with the same VM id would
            // stay in owned and never start.
            if (byVm.emplace(action->vm, action.get()).second) {
               buckets[action->priority].push_back(action.get());
            }
         }
         int running = 0;
         // The highest bucket is drained first, and both loops stop at the limit, leaving the rest
         // queued.
         for (int bucket = 7; bucket >= 0 && running < Ex::kFailoverLimit; --bucket) {
            while (!buckets[bucket].empty() && running < Ex::kFailoverLimit) {
               Action* action = buckets[bucket].front();
               buckets[bucket].pop_front();
               action->running = true;
               ++running;
               // The closures are only collected, never called, so running is still true when
               // checked below. They hold raw pointers into owned, which outlives them here.
               started.emplace_back([action]() { action->running = false; });
            }
         }
      }
      const Clock::time_point end = Clock::now();
      // With equal priorities the first kFailoverLimit VMs run, so VM 0 must be running and the VM
      // at index kFailoverLimit must not.
      if (started.size() != static_cast<size_t>(Ex::kFailoverLimit) || !byVm[Ex::VmId(0)]->running ||
          byVm[Ex::VmId(Ex::kFailoverLimit)]->running) {
         return Fail("the first actions did not start");
      }
      return Seconds(start, end);
   }

   const std::string& Error() const { return error_; }

private:
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   std::vector<std::string> hostIndex_;
   std::vector<std::string> vms_;
   std::vector<int32_t> recommended_;
   std::unordered_map<std::string, int32_t> priorities_;
   std::vector<Command> commands_;
   std::unordered_map<std::string, std::vector<std::vector<char>>> sent_;
   std::vector<std::pair<std::string, std::string>> executionHosts_;
   // Shared by the constructor, Construct and StartCommand, so each new command takes the next
   // number across repeated runs.
   int32_t sequence_ = 1000;
   std::string error_;
};

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   PlainExecution target;
   OvoBench::RegisterExecutionBenchmarks(target);
   OvoBench::RunBenchmarks("plain containers and string appends");
   return 0;
}
