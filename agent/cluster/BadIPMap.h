#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

// The thresholds of the bad-IP map, times in microseconds.
struct BadIPThresholds {
   int64_t hostBlacklistTime = 60000000;
   int64_t badHostLogThreshold = 300000000;
   int32_t unreachableIPCountThreshold = 2;
   int64_t maxUnreachableIPTime = 60000000;

   // "ovo.hostBlacklistTime", "ovo.badHostLogThreshold", "ovo.maxUnreachableIPTime"
   // (seconds) and "ovo.unreachableIPCountThreshold" through the typed getter.
   static BadIPThresholds Read();
};

// The state of one reason for one address; its operations run under badIPLock.
class BadIPTypeEntry : public Lattix::ObjectImpl {
public:
   enum Verdict : int32_t { NOT_BAD = 0, BAD = 1, EXPIRED = 2 };

   virtual int32_t Evaluate(const std::string& address, int64_t now) = 0;
   virtual void OnMarked(const std::string& address, int64_t now) = 0;
   // One line of the state dump.
   virtual void Print(Lattix::Writer* stream, const std::string& prefix) = 0;

   int64_t firstTime = 0;
   int64_t lastTime = 0;
   int32_t count = 0;

protected:
   explicit BadIPTypeEntry(const BadIPThresholds& thresholds) : thresholds_(thresholds) {}
   void PrintTimes(Lattix::Writer* stream, const std::string& prefix, const char* reasonText);

   const BadIPThresholds thresholds_;
};

class UnreachableIP : public BadIPTypeEntry {
public:
   explicit UnreachableIP(const BadIPThresholds& thresholds) : BadIPTypeEntry(thresholds) {}
   int32_t Evaluate(const std::string& address, int64_t now) override;
   void OnMarked(const std::string& address, int64_t now) override;
   void Print(Lattix::Writer* stream, const std::string& prefix) override;
};

class InvalidCredentialsIP : public BadIPTypeEntry {
public:
   explicit InvalidCredentialsIP(const BadIPThresholds& thresholds) : BadIPTypeEntry(thresholds) {}
   int32_t Evaluate(const std::string& address, int64_t now) override;
   void OnMarked(const std::string& address, int64_t now) override;
   void Print(Lattix::Writer* stream, const std::string& prefix) override;

   // The long-term warning was logged.
   bool warned = false;
};

// One address: a slot per reason, either may be empty.
class BadIPEntry : public Lattix::ObjectImpl {
public:
   Lattix::Ref<BadIPTypeEntry> types[2];
   int32_t typeCount = 0;
};

// Peer addresses that failed credential checks or did not answer, so the
// election can ignore them for a while. Every entry is touched only under
// "badIPLock" (rank 1).
class BadIPMap {
public:
   enum Reason : int32_t { INVALID_CREDENTIALS = 0, UNREACHABLE = 1 };

   explicit BadIPMap(const BadIPThresholds& thresholds);
   ~BadIPMap();
   BadIPMap(const BadIPMap&) = delete;
   BadIPMap& operator=(const BadIPMap&) = delete;

   void MarkIPBad(const std::string& address, int32_t reason);
   void MarkIPInvalidCredentials(const std::string& address) { MarkIPBad(address, INVALID_CREDENTIALS); }
   void MarkIPUnreachable(const std::string& address) { MarkIPBad(address, UNREACHABLE); }
   // True with the reason that makes the address bad now; expired reasons go.
   bool IsIPBad(const std::string& address, int32_t& reason);
   void ClearIPBad(const std::string& address, int32_t reason);
   void ClearIPInvalidCredentials(const std::string& address) { ClearIPBad(address, INVALID_CREDENTIALS); }
   void ClearIPUnreachable(const std::string& address) { ClearIPBad(address, UNREACHABLE); }

   // The state dump's part: nothing for an empty map, else "<indent>Bad IPs:",
   // "<indent><address> bad" per address and its reasons at subIndent.
   void Dump(Lattix::Writer* stream, const std::string& indent, const std::string& subIndent);

   static const char* ReasonText(int32_t reason);

private:
   // badIPLock held.
   bool ClearLocked(const std::string& address, int32_t reason);

   const BadIPThresholds thresholds_;
   Lattix::Ref<YoxMutex> badIPLock;
   std::unordered_map<std::string, Lattix::Ref<BadIPEntry>> badIpMap;
};

} // namespace Cluster
} // namespace Ivex
