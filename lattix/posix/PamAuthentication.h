#pragma once

#include <security/pam_appl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/system/AuthTokenHelper.h"

namespace Lattix {
namespace System {

// Results of AuthenticateWithPam.
enum : int32_t {
   PAM_RESULT_SUCCESS = 0,
   PAM_RESULT_FAILURE = 1,
   PAM_RESULT_NEW_PASSWORD_REQUIRED = 2,
};

// Checks the password with the PAM service "quandrel-authd" (or the configured
// "lattix/pamServiceName"); on success token holds the user's entry.
int32_t AuthenticateWithPam(const std::string& userName, const std::string& password,
                            Ref<AuthTokenHelper>& token);

// The application configuration read for "lattix/pamServiceName"; null: none.
void SetPamConfig(Service::Config* config);

// What the conversation answers, reached through the conversation's
// application data so no credential sits in process-wide storage.
struct PamCredentials {
   const char* userName;
   const char* password;
};

int PamConversation(int count, const struct pam_message** messages,
                    struct pam_response** responses, void* applicationData);

} // namespace System
} // namespace Lattix
