#pragma once

#include <cstdint>
#include <string>

#include "lattix/crypto/Certificate.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {
namespace Ssl {

// What a TLS peer presented: its certificate, subject and thumbprint, and how verification
// judged it. Filled while the handshake runs, read-only once it has completed.
class SSLBindingInfoImpl : public System::SSLBindingInfo, public ObjectImpl {
public:
   SSLBindingInfoImpl();
   SSLBindingInfoImpl(const std::string& subjectName, const uint8_t* der, int32_t length,
                      const std::string& thumbprint);

   // "<SSL '<subject>', trusted: <flag>>".
   std::string ToString() const override;

   virtual const std::string& GetSubjectName() const;
   // No reference added; null for the default binding.
   virtual Crypto::Certificate* GetCertificate() const;
   virtual const std::string& GetThumbprint() const;
   virtual bool IsTrusted() const;
   virtual bool IsChainVerified() const;
   virtual const std::string& GetVerifyErrors() const;

   // Verification's findings, copied in by the verify callback.
   void SetVerification(bool trusted, bool chainVerified, const std::string& verifyErrors);

protected:
   ~SSLBindingInfoImpl() override;

private:
   std::string subjectName_;
   Ref<Crypto::Certificate> certificate_;
   std::string thumbprint_;
   bool trusted_ = false;
   bool chainVerified_ = false;
   std::string verifyErrors_;
};

} // namespace Ssl
} // namespace Lattix
