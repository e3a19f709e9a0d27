#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Ref.h"

namespace Plexo {

// A caller's security token.
class SecurityToken {
public:
   // The subject-confirmation kinds a token reports.
   enum ConfirmationKind : int32_t {
      CONFIRMATION_BEARER = 0,
      // "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key"
      CONFIRMATION_HOLDER_OF_KEY = 1,
   };

   virtual ~SecurityToken() = default;
   virtual int32_t GetConfirmationKind() const = 0;
   // The whole token element, written into a request's security header unchanged.
   virtual const std::string& GetXmlText() const = 0;
};

// How a call authenticates: the token (may be empty), the key that proves
// holding a holder-of-key token (may be null) and the lifetime of the request's
// timestamp. Copies share the token and the key.
struct AuthnInfo {
   std::shared_ptr<SecurityToken> token;
   Lattix::Ref<Lattix::Crypto::PrivateKey> signingKey;
   // Seconds; 0 means 60.
   int32_t timestampLifetimeSeconds = 0;
};

} // namespace Plexo
