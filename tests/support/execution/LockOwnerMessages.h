#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/execution/ExecutionMessages.h"

// The test's own writer and reader of the lock-owner texts of messages 35 (a
// VM id string) and 36 (a count, then one space and one response string each;
// a response: the VM id string, the code in decimal, one space, the owner),
// written from their tables. The framing is that of ExecutionMessages.h.

namespace OvoTest {
namespace Execution {

struct LockOwnerResponse {
   std::string vmId;
   int64_t code = -1;
   std::string owner;
};

inline std::string LockOwnerRequestText(const std::string& vmId)
{
   return Str(vmId);
}

// One response's own bytes.
inline std::string LockOwnerResponseText(const LockOwnerResponse& response)
{
   return Str(response.vmId) + std::to_string(response.code) + " " + response.owner;
}

inline std::string LockOwnerUpdateText(const std::vector<LockOwnerResponse>& responses)
{
   std::string text = std::to_string(responses.size());
   for (const LockOwnerResponse& response : responses) {
      text += " " + Str(LockOwnerResponseText(response));
   }
   return text;
}

struct DecodedLockOwnerRequest {
   bool ok = false;
   std::string vmId;
};

inline DecodedLockOwnerRequest DecodeLockOwnerRequest(const std::string& text)
{
   DecodedLockOwnerRequest decoded;
   Detail::Cursor cursor(text);
   decoded.ok = cursor.String(decoded.vmId) && cursor.AtEnd();
   return decoded;
}

struct DecodedLockOwnerUpdate {
   bool ok = false;
   std::vector<LockOwnerResponse> responses;
};

// Strict: as many responses as counted, no space after the last.
inline DecodedLockOwnerUpdate DecodeLockOwnerUpdate(const std::string& text)
{
   DecodedLockOwnerUpdate decoded;
   Detail::Cursor cursor(text);
   int64_t count = 0;
   if (!cursor.Number(count, false)) {
      return decoded;
   }
   for (int64_t index = 0; index < count; ++index) {
      std::string bytes;
      if (!cursor.Space() || !cursor.String(bytes)) {
         return decoded;
      }
      LockOwnerResponse response;
      Detail::Cursor inner(bytes);
      if (!inner.String(response.vmId) || !inner.Number(response.code, false) || !inner.Space()) {
         return decoded;
      }
      const size_t ownerStart = Str(response.vmId).size() + std::to_string(response.code).size() + 1;
      response.owner = bytes.substr(ownerStart);
      decoded.responses.push_back(response);
   }
   decoded.ok = cursor.AtEnd();
   return decoded;
}

} // namespace Execution
} // namespace OvoTest
