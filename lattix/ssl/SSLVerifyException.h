#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {
class Certificate;
}

namespace Ssl {

// A peer certificate that failed verification. Its text lists what was expected, what the peer
// presented and the problems found.
class SSLVerifyException : public SSLException {
public:
   SSLVerifyException(const std::string& peerThumbprint, const std::string& expectedThumbprint,
                      const std::string& expectedPeerName, Crypto::Certificate* certificate,
                      bool selfSigned, uint64_t problemBits, const std::string& problemText);
   // For a server certificate the caller could not verify: its SHA-1 thumbprint, nothing
   // expected, "unknown error".
   explicit SSLVerifyException(Crypto::Certificate* certificate);
   SSLVerifyException(const SSLVerifyException& other);
   ~SSLVerifyException() override;

   const std::string& GetPeerThumbprint() const { return peerThumbprint_; }
   const std::string& GetExpectedThumbprint() const { return expectedThumbprint_; }
   const std::string& GetExpectedPeerName() const { return expectedPeerName_; }
   // May be null.
   Crypto::Certificate* GetCertificate() const { return certificate_.Get(); }
   bool IsSelfSigned() const { return selfSigned_; }
   uint64_t GetProblemBits() const { return problemBits_; }
   const std::string& GetProblemText() const { return problemText_; }

   LATTIX_EXCEPTION_CLONE_THROW(SSLVerifyException)

private:
   std::string peerThumbprint_;
   std::string expectedThumbprint_;
   std::string expectedPeerName_;
   Ref<Crypto::Certificate> certificate_;
   bool selfSigned_;
   uint64_t problemBits_;
   std::string problemText_;
};

} // namespace Ssl
} // namespace Lattix
