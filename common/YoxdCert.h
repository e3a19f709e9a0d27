#pragma once

#include <string>

#include "lattix/main/Ref.h"

namespace Lattix {
namespace Ssl {
class SSLContext;
}
} // namespace Lattix

// The host's TLS certificate and private key: PEM files named by the setting
// "yoxd.cert.prefix.ssl" (default "rui") with ".crt" and ".key", loaded once
// at start-up, and the certificate's thumbprints by digest name.
class YoxdCert {
public:
   YoxdCert() = delete;

   static void SetCertDirectory(const std::string& directory);
   // In the certificate directory when one is set, else in the install path's "ssl".
   static std::string GetCertFilePath(bool key);
   // Cached once computed; fatal before the first YoxdCert(). False for an
   // empty thumbprint or a failed digest.
   static bool GetThumbprint(const std::string& digestName, std::string& out);
   // Empty when there is none.
   static std::string GetSha1Thumbprint();

   // The process TLS contexts over the host's key store (YoxEarlyInit::
   // CreateSslContexts): the peer context asks clients for a certificate, the
   // host-agent context does not. Null before they are created.
   static Lattix::Ref<Lattix::Ssl::SSLContext> GetSslContext();
   static Lattix::Ref<Lattix::Ssl::SSLContext> GetHostAgentSslContext();
};

// The start-up load of the host's certificate and key. Missing or unreadable
// files still answer true (the thumbprint is then empty); a failed digest or
// read answers false. Declared after the class, it hides the class name except
// before "::".
bool YoxdCert();
