#include "lattix/ssl/SSLVerifyException.h"

#include "lattix/crypto/Certificate.h"
#include "lattix/main/Format.h"

namespace Lattix {
namespace Ssl {

namespace {

constexpr uint64_t kUnknownProblem = uint64_t{1} << 63;

std::string VerificationText(const std::string& peerThumbprint, const std::string& expectedThumbprint,
                             const std::string& expectedPeerName, const std::string& problemText)
{
   return FormatToString("Verification parameters:\nPeerThumbprint: %1\nExpectedThumbprint: %2\n"
                         "ExpectedPeerName: %3\n%4",
                         peerThumbprint, expectedThumbprint, expectedPeerName, problemText);
}

} // namespace

SSLVerifyException::SSLVerifyException(const std::string& peerThumbprint,
                                       const std::string& expectedThumbprint,
                                       const std::string& expectedPeerName,
                                       Crypto::Certificate* certificate, bool selfSigned,
                                       uint64_t problemBits, const std::string& problemText)
   : SSLException(VerificationText(peerThumbprint, expectedThumbprint, expectedPeerName, problemText)),
     peerThumbprint_(peerThumbprint),
     expectedThumbprint_(expectedThumbprint),
     expectedPeerName_(expectedPeerName),
     certificate_(certificate),
     selfSigned_(selfSigned),
     problemBits_(problemBits),
     problemText_(problemText)
{
}

SSLVerifyException::SSLVerifyException(Crypto::Certificate* certificate)
   : SSLVerifyException(certificate->GetThumbprint(), "", "", certificate,
                        certificate->GetSubjectName() == certificate->GetIssuerName(), kUnknownProblem,
                        "unknown error")
{
}

SSLVerifyException::SSLVerifyException(const SSLVerifyException& other) = default;

SSLVerifyException::~SSLVerifyException() = default;

} // namespace Ssl
} // namespace Lattix
