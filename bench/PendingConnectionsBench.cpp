// The admission benchmarks on the agent's table of unregistered peer
// connections (PendingBench.h): each admission takes the table's lock, chooses
// the connection to close, logs the eviction through the peer-error throttle
// and runs the closer; the closed connection's slot is released as its
// connection releases it when it ends.

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AgentBenchProcess.h"
#include "PendingBench.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/PendingConnections.h"
#include "tests/support/TempDir.h"

namespace {

using MsgLib::PendingConnections;
namespace Pending = OvoBench::Pending;

// The bytes the allocator holds for the program's blocks, for the memory per connection.
std::atomic<int64_t> liveBytes{0};

} // namespace

void* operator new(size_t size)
{
   void* block = std::malloc(size == 0 ? 1 : size);
   if (block == nullptr) {
      throw std::bad_alloc();
   }
   liveBytes += static_cast<int64_t>(malloc_usable_size(block));
   return block;
}

void operator delete(void* block) noexcept
{
   if (block != nullptr) {
      liveBytes -= static_cast<int64_t>(malloc_usable_size(block));
      std::free(block);
   }
}

void operator delete(void* block, size_t) noexcept
{
   operator delete(block);
}

namespace {

class AgentTable {
public:
   void Reset(size_t addresses, bool speaking)
   {
      handles_.clear();
      free_.clear();
      addresses_ = Pending::Addresses(addresses);
      speaking_ = speaking;
      next_ = 0;
      handles_.reserve(Pending::kMaxTotal + 1);
      free_.reserve(Pending::kMaxTotal + 1);
      const int64_t before = liveBytes;
      table_ = std::make_shared<PendingConnections>(Pending::kMaxTotal, Pending::kMaxPerAddress);
      // Filled, and every address met once, before the measured span.
      for (size_t i = 0; i < Pending::kMaxTotal + addresses; ++i) {
         Admit();
      }
      bytesPerConnection_ = static_cast<double>(liveBytes - before) / static_cast<double>(table_->Count());
   }

   // What the table and a connection's slot hold per connection, the allocator's rounding included.
   double BytesPerConnection() const { return bytesPerConnection_; }

   void Admit()
   {
      size_t position = handles_.size();
      if (!free_.empty()) {
         position = free_.back();
         free_.pop_back();
      } else {
         handles_.emplace_back();
      }
      closed_ = kNone;
      handles_[position] =
         table_->Admit(addresses_[next_++ % addresses_.size()], [this, position]() { closed_ = position; });
      if (speaking_) {
         handles_[position]->NoteReceived();
      }
      if (closed_ != kNone) {
         handles_[closed_].reset();
         free_.push_back(closed_);
      } else if (table_->Count() > Pending::kMaxTotal) {
         error_ = "the table passed its bound";
      }
   }

   void MeasuredAdmit() { measured_.Admit(*this); }
   const std::string& Error() const { return error_; }

private:
   static constexpr size_t kNone = static_cast<size_t>(-1);

   std::shared_ptr<PendingConnections> table_;
   std::vector<PendingConnections::Handle> handles_;
   std::vector<size_t> free_;
   std::vector<std::string> addresses_;
   bool speaking_ = false;
   size_t next_ = 0;
   size_t closed_ = kNone;
   double bytesPerConnection_ = 0;
   std::string error_;
   Pending::MeasuredAdmissions measured_;
};

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   OvoTest::TempDir directory;
   OvoBench::StartAgentProcess(directory.Path());
   MsgLib::Initialize(false);
   AgentTable target;
   OvoBench::RegisterPendingBenchmarks(target);
   OvoBench::RunBenchmarks("agent table of unregistered connections, evictions logged through the throttle");
   return 0;
}
