#pragma once

#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
namespace Authorize {

class UserInfo : public virtual Object {
public:
   virtual std::string GetName() = 0;
};

class UserInfoBase : public UserInfo {
public:
   virtual std::string GetFullName() = 0;
   virtual bool IsGroup() = 0;
};

class UserInfoPosix : public UserInfoBase {
public:
   virtual int32_t GetUserId() = 0;
   virtual int32_t GetGroupId() = 0;
};

} // namespace Authorize
} // namespace Lattix
