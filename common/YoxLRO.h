#pragma once

#include <string>

#include "lattix/perfCounter/LwStatsBuilderImpl.h"

// A long-running operation, as far as the thread context, the work items and
// the profiling counters read it: its op id and its own statistics builder.
// The thread's current one is YoxTls::currentLro.
class YoxLRO {
public:
   // The op id of the calling thread's current operation; empty outside one.
   // Read in place: callers copy it.
   static const std::string& GetCurrentOpId();

   const std::string& GetOpId() const { return opId_; }
   // Fed by the operation's own thread while it is that thread's current one.
   Lattix::PerfCounter::LwStatsBuilderImpl& GetStatsBuilder() { return statsBuilder_; }

protected:
   explicit YoxLRO(const std::string& opId) : opId_(opId) {}
   virtual ~YoxLRO() = default;
   YoxLRO(const YoxLRO&) = delete;
   YoxLRO& operator=(const YoxLRO&) = delete;

private:
   std::string opId_;
   Lattix::PerfCounter::LwStatsBuilderImpl statsBuilder_;
};
