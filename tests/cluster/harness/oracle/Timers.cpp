/*
 * Reads the agents' timers from a configuration fragment and computes from them the time windows
 * in which failover steps must fall. XML text becomes dotted keys through ConfigReader, FromKeys
 * turns the keys it knows into µs over the defaults, and the bound functions only add up the
 * resulting fields. CheckWithin then holds a measured stamp against such a window. Problems are
 * collected as text along the way, and a timer that does not read leaves its default in place.
 */
#include "tests/cluster/harness/oracle/Timers.h"

#include <cctype>
#include <limits>

namespace OvoCluster {
namespace Oracle {

namespace {

// Ties a dotted key to the field it sets and to the factor that turns its number into µs.
struct TimerKey {
   const char* key;
   int64_t Timers::*member;
   int64_t scale;
};

// FromKeys walks this table and looks up nothing else, so a new timer needs a row here as well as
// its field, or its key has no effect.
const TimerKey kTimerKeys[] = {
   {"ovo.hostTimeout", &Timers::hostTimeout, kSecond},
   {"ovo.clusterPollInterval", &Timers::clusterPollInterval, kSecond},
   {"ovo.datastoreHBCheckingStartTime", &Timers::datastoreHBCheckingStartTime, kSecond},
   {"ovo.datastoreHeartbeatCheckInterval", &Timers::datastoreHeartbeatCheckInterval, kSecond},
   {"ovo.datastoreHeartbeatCheckCompletionTime", &Timers::datastoreHeartbeatCheckCompletionTime, kSecond},
   {"ovo.icmpPingTimeout", &Timers::icmpPingTimeout, kSecond},
   {"ovo.policy.unknownStateMonitorPeriod", &Timers::unknownStateMonitorPeriod, kSecond},
   {"ovo.policy.datastoreAcquiredMonitorPeriod", &Timers::datastoreAcquiredMonitorPeriod, kSecond},
   {"ovo.datastoreCheckTime", &Timers::datastoreCheckTime, kSecond},
   {"ovo.startupTimeout", &Timers::startupTimeout, kSecond},
   {"ovo.electionTimeout", &Timers::electionTimeout, kSecond},
   {"ovo.startupDelay", &Timers::startupDelay, kSecond},
   {"ovo.RpePlacementTimeout", &Timers::rpePlacementTimeout, kSecond},
   {"ovo.RpeDWAvailabilityTimeout", &Timers::rpeAvailabilityTimeout, kSecond},
   {"ovo.isolationPolicyDelaySec", &Timers::isolationPolicyDelay, kSecond},
   {"ovo.lockLeaseTimeoutUS", &Timers::lockLeaseTimeout, 1},
   {"ovo.powerOffFileCreateTimeout", &Timers::powerOffFileCreateTimeout, kSecond},
   {"powerOnListWriteInterval", &Timers::powerOnListWriteInterval, kSecond},
   {"ovo.datastoreHeartbeatWriteInterval", &Timers::datastoreHeartbeatWriteInterval, kSecond},
   {"powerOnListCheckInterval", &Timers::powerOnListCheckInterval, kSecond},
   {"ovo.electionMsgFrequency", &Timers::electionMsgFrequency, 1},
};

// As the agent reads a number: leading blanks and a sign, digits, nothing after; out of range saturates.
bool ReadLong(const std::string& text, int64_t& value)
{
   size_t at = 0;
   while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
   }
   bool negative = false;
   if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      negative = text[at] == '-';
      ++at;
   }
   // Text that is empty, blank or a bare sign has no digits and is refused rather than read as 0.
   if (at == text.size()) {
      return false;
   }
   int64_t magnitude = 0;
   bool saturated = false;
   for (; at < text.size(); ++at) {
      if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
         return false;
      }
      int digit = text[at] - '0';
      // Tested before multiplying, so the sum cannot overflow. With 922337203685477580 so far, a 7
      // still fits and gives the largest int64_t, while an 8 saturates. The loop runs on after
      // that, because a later character that is no digit must still refuse the text.
      if (magnitude > (std::numeric_limits<int64_t>::max() - digit) / 10) {
         saturated = true;
      } else {
         magnitude = magnitude * 10 + digit;
      }
   }
   if (saturated) {
      // The smallest int64_t also arrives here, since its magnitude is one more than the largest
      // positive value; saturating gives exactly that number.
      value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
   } else {
      value = negative ? -magnitude : magnitude;
   }
   return true;
}

// A small reader of element trees: elements, text, comments, processing
// instructions and the five named entities; attributes are skipped.
class ConfigReader {
public:
   // Both arguments are held by reference and must outlive the reader.
   ConfigReader(const std::string& text, std::map<std::string, std::string>& keys) : text_(text), keys_(keys) {}

   bool Read(std::string& problem)
   {
      // Content stops at the end of the text or at a closing tag. At the top level no element is
      // open, so anything left over is a stray closing tag.
      bool ok = Content("");
      if (ok && at_ != text_.size()) {
         ok = Fail("a closing tag without its opening one");
      }
      problem = problem_;
      return ok;
   }

private:
   // Keeps the first problem only, with the position where it arose, and returns false so that
   // callers can fail in one statement.
   bool Fail(const std::string& problem)
   {
      if (problem_.empty()) {
         problem_ = problem + " at byte " + std::to_string(at_);
      }
      return false;
   }

   bool StartsAt(const char* prefix) const
   {
      // compare cuts the range at the end of the text, so a prefix longer than what is left simply
      // does not match.
      return text_.compare(at_, std::char_traits<char>::length(prefix), prefix) == 0;
   }

   // Moves past the next occurrence of end; prefix serves only to word the problem.
   bool Skip(const char* prefix, const char* end)
   {
      size_t close = text_.find(end, at_);
      if (close == std::string::npos) {
         return Fail(std::string("no end of ") + prefix);
      }
      at_ = close + std::char_traits<char>::length(end);
      return true;
   }

   bool Entity(std::string& text)
   {
      static const std::pair<const char*, char> kEntities[] = {
         {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      for (const auto& entity : kEntities) {
         if (StartsAt(entity.first)) {
            text += entity.second;
            at_ += std::char_traits<char>::length(entity.first);
            return true;
         }
      }
      return Fail("an unknown entity");
   }

   // Up to the closing tag of the element at path ("" for the fragment itself).
   bool Content(const std::string& path)
   {
      // Collects the element's own text, with comments and processing instructions dropped: "1<!--
      // x -->0" reads as "10". Blanks are kept, so a number followed by one is later refused by
      // ReadLong.
      std::string text;
      bool children = false;
      while (at_ < text_.size()) {
         if (StartsAt("<!--")) {
            if (!Skip("<!--", "-->")) {
               return false;
            }
         } else if (StartsAt("<?")) {
            if (!Skip("<?", "?>")) {
               return false;
            }
         } else if (StartsAt("</")) {
            // The closing tag is left unread for Element, which knows the name it must carry. This
            // test and the two before it must precede the plain "<", which would match them all.
            break;
         } else if (StartsAt("<")) {
            children = true;
            if (!Element(path)) {
               return false;
            }
         } else if (text_[at_] == '&') {
            if (!Entity(text)) {
               return false;
            }
         } else {
            text += text_[at_++];
         }
      }
      // Only leaves get a key; text beside child elements is dropped. When a path occurs twice,
      // the later text replaces the earlier.
      if (!path.empty() && !children) {
         keys_[path] = text;
      }
      return true;
   }

   bool Element(const std::string& path)
   {
      size_t nameStart = ++at_;
      while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' ||
                                    text_[at_] == '-' || text_[at_] == '.' || text_[at_] == ':')) {
         ++at_;
      }
      const std::string name = text_.substr(nameStart, at_ - nameStart);
      size_t close = text_.find('>', at_);
      if (name.empty() || close == std::string::npos) {
         return Fail("a tag that does not read");
      }
      // Inside "ovo", the element "hostTimeout" gets the key "ovo.hostTimeout".
      const std::string key = path.empty() ? name : path + "." + name;
      // A slash right before the bracket marks an element without content. It gets an empty text,
      // which FromKeys treats like an absent key.
      bool empty = text_[close - 1] == '/';
      at_ = close + 1;
      if (empty) {
         keys_[key] = "";
         return true;
      }
      if (!Content(key)) {
         return false;
      }
      const std::string end = "</" + name + ">";
      // The closing tag must match to the letter, without blanks before its bracket. At the end of
      // the text nothing matches, so an element left open fails here too.
      if (!StartsAt(end.c_str())) {
         return Fail("<" + name + "> not closed");
      }
      at_ += end.size();
      return true;
   }

   const std::string& text_;
   std::map<std::string, std::string>& keys_;
   size_t at_ = 0;
   std::string problem_;
};

} // namespace

// Keys are stored as they are read, so after a failure the map can hold those that came before the
// problem.
bool ConfigKeys(const std::string& xml, std::map<std::string, std::string>& keys, std::string& problem)
{
   return ConfigReader(xml, keys).Read(problem);
}

Timers Timers::FromKeys(const std::map<std::string, std::string>& keys, std::vector<std::string>& problems)
{
   Timers timers;
   for (const TimerKey& timer : kTimerKeys) {
      auto found = keys.find(timer.key);
      if (found == keys.end() || found->second.empty()) {
         continue;
      }
      int64_t value = 0;
      int64_t scaled = 0;
      if (!ReadLong(found->second, value)) {
         // A saturated number passes ReadLong; for a key in seconds it is then caught by the
         // multiplication and named as out of range.
         problems.push_back(std::string(timer.key) + " is not a number: \"" + found->second + "\"");
      } else if (__builtin_mul_overflow(value, timer.scale, &scaled)) {
         problems.push_back(std::string(timer.key) + " is out of range: " + found->second);
      } else {
         timers.*timer.member = scaled;
      }
   }
   return timers;
}

Timers Timers::FromConfigXml(const std::string& xml, std::vector<std::string>& problems)
{
   std::map<std::string, std::string> keys;
   std::string problem;
   if (!ConfigKeys(xml, keys, problem)) {
      problems.push_back("the configuration does not read: " + problem);
      // Drops the keys read before the problem, so a broken fragment gives the defaults
      // throughout, not a mixture.
      return Timers();
   }
   return FromKeys(keys, problems);
}

bool WithPlacementTimeout(const Timers& timers, int64_t masterStartMicros, int64_t placementMicros)
{
   // Strictly younger: with the default of 95 s, a placement exactly 95 s after the master's start
   // no longer counts the timeout.
   return placementMicros - masterStartMicros < timers.rpeAvailabilityTimeout;
}

int64_t FormationLatest(const Timers& timers)
{
   // With the defaults E' is 15 + 5 + 10 = 30 s, and 30 + 5 + 10 gives 45 s.
   return timers.EPrime() + timers.datastoreCheckTime + timers.allowance;
}

Bound DeadSlaveBound(const Timers& timers, bool withPlacementTimeout)
{
   const Timers& t = timers;
   Bound bound;
   // With the defaults W is 10 + 5 = 15 s, so this is 3 - 1 + 15 + 10 = 27 s.
   bound.earliest = t.datastoreHBCheckingStartTime - t.clusterPollInterval + t.W() + t.unknownStateMonitorPeriod;
   // With the defaults 3 + 10 + 15 + 2 + 10 + 3 + 10 = 53 s, and 15 s more with the placement
   // timeout.
   bound.latest = t.datastoreHBCheckingStartTime + t.datastoreHeartbeatCheckInterval + t.W() +
                  2 * t.clusterPollInterval + t.unknownStateMonitorPeriod + kRescan + t.allowance +
                  (withPlacementTimeout ? t.rpePlacementTimeout : 0);
   return bound;
}

Bound DeadMasterBound(const Timers& timers, bool withPlacementTimeout)
{
   const Timers& t = timers;
   Bound bound;
   // With the defaults 10 - 1 + 15 + 25 = 49 s.
   bound.earliest = t.hostTimeout - t.clusterPollInterval + t.E() + t.datastoreAcquiredMonitorPeriod;
   // With the defaults 10 + 1 + 30 + 2 + 5 + 25 + 3 + 10 = 86 s. E' stands here where the earliest
   // has the shorter E.
   bound.latest = t.hostTimeout + kSlaveRead + t.EPrime() + 2 * t.clusterPollInterval + t.datastoreCheckTime +
                  t.datastoreAcquiredMonitorPeriod + kRescan + t.allowance +
                  (withPlacementTimeout ? t.rpePlacementTimeout : 0);
   return bound;
}

Bound IsolationDecisionBound(const Timers& timers)
{
   const Timers& t = timers;
   // With the defaults 10 - 1 + 5 = 14 s to 10 + 1 + 15 + 1 = 27 s.
   return Bound{t.hostTimeout - t.clusterPollInterval + t.icmpPingTimeout,
                t.hostTimeout + kSlaveRead + t.E() + t.clusterPollInterval};
}

Bound IsolationPowerOffBound(const Timers& timers)
{
   const Timers& t = timers;
   const Bound decision = IsolationDecisionBound(t);
   // Added to both ends: 30 + 30 + 5 = 65 s by default. D() keeps its floor, so a shorter
   // configured delay does not move the bound.
   const int64_t response = t.D() + t.lockLeaseTimeout + kIsolationPass;
   // By default 14 + 65 = 79 s to 27 + 65 + 30 + 10 = 132 s.
   return Bound{decision.earliest + response,
                decision.latest + response + t.powerOffFileCreateTimeout + t.allowance};
}

int64_t IsolationPowerOnLatest(const Timers& timers)
{
   const Timers& t = timers;
   // The power-off's latest already holds one allowance, and the power-on adds a second: 132 + 30
   // + 5 + 15 + 10 + 1 + 10 + 3 + 10 = 216 s.
   return IsolationPowerOffBound(t).latest + t.powerOnListWriteInterval + t.datastoreHeartbeatWriteInterval +
          t.powerOnListCheckInterval + t.datastoreHeartbeatCheckInterval + t.clusterPollInterval +
          t.unknownStateMonitorPeriod + kRescan + t.allowance;
}

std::vector<std::string> CheckWithin(const std::string& what, int64_t origin, int64_t stamp, const Bound& bound)
{
   const int64_t after = stamp - origin;
   // Both ends belong to the window.
   if (after >= bound.earliest && after <= bound.latest) {
      return {};
   }
   // Milliseconds are cut, not rounded, so a stamp 400 µs too late prints the same number as the
   // bound it missed.
   return {what + " " + std::to_string(after / 1000) + " ms after, outside " + std::to_string(bound.earliest / 1000) +
           " to " + std::to_string(bound.latest / 1000) + " ms"};
}

} // namespace Oracle
} // namespace OvoCluster
