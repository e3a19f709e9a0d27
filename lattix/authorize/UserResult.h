#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
namespace Authorize {

// One search result.
class UserResult : public ObjectImpl {
public:
   std::string principal;
   std::string fullName;
   int32_t group = 0;        // 1 for a group, 0 for a user
   int32_t id = -1;          // user id or group id
   int32_t shellAccess = 0;  // 0 or 1 for users, 255 for groups

protected:
   ~UserResult() override = default;
};

class UserResultPosix : public UserResult {
public:
   UserResultPosix(const std::string& principalName, const std::string& fullNameText, int32_t isGroup,
                   int32_t principalId, int32_t shell)
   {
      principal = principalName;
      fullName = fullNameText;
      group = isGroup;
      id = principalId;
      shellAccess = shell;
   }

protected:
   ~UserResultPosix() override = default;
};

} // namespace Authorize
} // namespace Lattix
