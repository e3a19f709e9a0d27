/*
 * Checks and repairs the names from which statistics paths are built. ValidateStatsScope reports
 * whether a name is valid and logs a bad one, while SanitizeStatsScope rewrites a bad one segment
 * by segment. Both rest on IsValidScope, so a valid name passes through unchanged.
 */
#include "lattix/perfCounter/LwStatsBuilder.h"

#include "lattix/main/Logger.h"

namespace Lattix {
namespace PerfCounter {

namespace {

bool IsCapital(char c)
{
   return c >= 'A' && c <= 'Z';
}

bool IsSmall(char c)
{
   return c >= 'a' && c <= 'z';
}

bool IsValidScope(const std::string& scope)
{
   if (scope.empty() || !IsCapital(scope[0])) {
      return false;
   }
   char last = scope[scope.size() - 1];
   if (last == '/' || last == '=' || scope.find("//") != std::string::npos) {
      return false;
   }
   bool assignmentSeen = false;
   bool assignmentInSegment = false;
   for (size_t i = 0; i < scope.size(); ++i) {
      char c = scope[i];
      char next = i + 1 < scope.size() ? scope[i + 1] : '\0';
      if (c == '=') {
         // Each '=' must be followed by a quote, and a segment may have only one.
         if (next != '\'' || assignmentInSegment) {
            return false;
         }
         assignmentSeen = true;
         assignmentInSegment = true;
      } else if (c == '/') {
         // A segment may start with a small letter only after an assignment: "Queue='a'/b" is
         // valid, "Queue/b" is not.
         if (!IsCapital(next) && !(assignmentSeen && IsSmall(next))) {
            return false;
         }
         assignmentInSegment = false;
         // Skips the first character of the next segment, which has just been checked.
         ++i;
      }
   }
   return true;
}

// The segment must not be empty, since its first character is read unchecked.
void AppendSanitizedSegment(std::string& result, const std::string& segment)
{
   if (!result.empty()) {
      result += '/';
   }
   if (IsSmall(segment[0])) {
      result += static_cast<char>(segment[0] - 'a' + 'A');
   } else if (IsCapital(segment[0])) {
      result += segment[0];
   } else {
      result += 'X';
      result += segment[0] == '=' ? '_' : segment[0];
   }
   for (size_t i = 1; i < segment.size(); ++i) {
      result += segment[i] == '=' ? '_' : segment[i];
   }
}

} // namespace

bool ValidateStatsScope(const std::string& scope)
{
   if (IsValidScope(scope)) {
      return true;
   }
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   // Without a logger the name is still rejected, only silently.
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, "[ValidateStatsScope] Found an invalid key: %1", scope);
   }
   return false;
}

std::string SanitizeStatsScope(const std::string& scope)
{
   if (IsValidScope(scope)) {
      return scope;
   }
   std::string result;
   size_t start = 0;
   // The bound includes the size, so an empty scope and a trailing slash also end cleanly.
   // "queue//1=a" becomes "Queue/X1_a": the first letter is raised, the empty segment dropped, the
   // digit preceded by X and '=' replaced.
   while (start <= scope.size()) {
      size_t end = scope.find('/', start);
      if (end == std::string::npos) {
         end = scope.size();
      }
      if (end > start) {
         AppendSanitizedSegment(result, scope.substr(start, end - start));
      }
      start = end + 1;
   }
   return result.empty() ? "Unnamed" : result;
}

} // namespace PerfCounter
} // namespace Lattix
