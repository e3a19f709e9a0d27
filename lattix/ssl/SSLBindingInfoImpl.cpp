/*
 * Holds what is known about a TLS peer: identity set at construction, and the verdict that
 * SetVerification stores later. The getters only hand out this state and compute nothing.
 */
#include "lattix/ssl/SSLBindingInfoImpl.h"

#include "lattix/main/Format.h"

namespace Lattix {
namespace Ssl {

SSLBindingInfoImpl::SSLBindingInfoImpl() = default;

// Only the certificate is built from the DER bytes; subject and thumbprint are stored as the
// caller gives them and are not compared with it.
SSLBindingInfoImpl::SSLBindingInfoImpl(const std::string& subjectName, const uint8_t* der,
                                       int32_t length, const std::string& thumbprint)
   : subjectName_(subjectName), thumbprint_(thumbprint)
{
   Crypto::CreateCertificate(der, length, certificate_);
}

SSLBindingInfoImpl::~SSLBindingInfoImpl() = default;

std::string SSLBindingInfoImpl::ToString() const
{
   return FormatToString("<SSL '%1', trusted: %2>", subjectName_, trusted_);
}

const std::string& SSLBindingInfoImpl::GetSubjectName() const
{
   return subjectName_;
}

Crypto::Certificate* SSLBindingInfoImpl::GetCertificate() const
{
   return certificate_.Get();
}

const std::string& SSLBindingInfoImpl::GetThumbprint() const
{
   return thumbprint_;
}

bool SSLBindingInfoImpl::IsTrusted() const
{
   return trusted_;
}

bool SSLBindingInfoImpl::IsChainVerified() const
{
   return chainVerified_;
}

const std::string& SSLBindingInfoImpl::GetVerifyErrors() const
{
   return verifyErrors_;
}

// Replaces all three findings together; until the first call both flags are false and the error
// text is empty.
void SSLBindingInfoImpl::SetVerification(bool trusted, bool chainVerified, const std::string& verifyErrors)
{
   trusted_ = trusted;
   chainVerified_ = chainVerified;
   verifyErrors_ = verifyErrors;
}

} // namespace Ssl
} // namespace Lattix
