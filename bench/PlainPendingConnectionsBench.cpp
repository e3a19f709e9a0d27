// The admission benchmarks (PendingBench.h) on a plain table, the yardstick of
// the agent's: the same entries (an address, a closer, a sent flag) in a list
// in order of admission beside a count per address, and at the bound the
// oldest entry closed, whatever its address. No lock, no choice by address, no
// log line. Built without the project's include paths.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "PendingBench.h"

namespace {

namespace Pending = OvoBench::Pending;

class PlainTable {
public:
   void Reset(size_t addresses, bool speaking)
   {
      entries_.clear();
      perAddress_.clear();
      addresses_ = Pending::Addresses(addresses);
      speaking_ = speaking;
      next_ = 0;
      for (size_t i = 0; i < Pending::kMaxTotal + addresses; ++i) {
         Admit();
      }
   }

   void Admit()
   {
      std::function<void()> closer;
      if (entries_.size() >= Pending::kMaxTotal) {
         Entry& oldest = entries_.front();
         closer = std::move(oldest.closer);
         auto counted = perAddress_.find(oldest.address);
         if (--counted->second == 0) {
            perAddress_.erase(counted);
         }
         entries_.pop_front();
      }
      const std::string& address = addresses_[next_++ % addresses_.size()];
      entries_.push_back({address, [this]() { ++closed_; }, false});
      ++perAddress_[address];
      if (speaking_) {
         entries_.back().sent = true;
      }
      if (closer) {
         closer();
      }
   }

   // Not counted on the plain side.
   double BytesPerConnection() const { return 0; }
   void MeasuredAdmit() { measured_.Admit(*this); }
   const std::string& Error() const { return error_; }

private:
   struct Entry {
      std::string address;
      std::function<void()> closer;
      bool sent;
   };

   std::list<Entry> entries_;
   std::map<std::string, size_t> perAddress_;
   std::vector<std::string> addresses_;
   bool speaking_ = false;
   size_t next_ = 0;
   size_t closed_ = 0;
   std::string error_;
   Pending::MeasuredAdmissions measured_;
};

} // namespace

int main(int argc, char** argv)
{
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   PlainTable target;
   OvoBench::RegisterPendingBenchmarks(target);
   OvoBench::RunBenchmarks("plain list and count per address, the oldest closed");
   return 0;
}
