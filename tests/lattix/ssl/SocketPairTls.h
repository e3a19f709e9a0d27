#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <thread>

// TLS handshakes between two OpenSSL connections over a UNIX socket pair, one side on a thread
// of its own, both blocking. A side that fails shuts its socket down, so the other never waits.

namespace SslTest {

struct PlainSettings {
   std::string certificateName;  // "<name>.pem" and "<name>.key"; empty: none
   int minVersion = 0;           // 0: OpenSSL's own bounds
   int maxVersion = 0;
   std::string cipherList;       // empty: OpenSSL's default
};

// A context of OpenSSL's own defaults, not the system's; the caller frees it.
inline SSL_CTX* MakePlainContext(const PlainSettings& settings, const std::string& directory)
{
   SSL_CTX* context = SSL_CTX_new(TLS_method());
   if (settings.minVersion != 0) {
      SSL_CTX_set_min_proto_version(context, settings.minVersion);
   }
   if (settings.maxVersion != 0) {
      SSL_CTX_set_max_proto_version(context, settings.maxVersion);
   }
   if (!settings.cipherList.empty()) {
      SSL_CTX_set_cipher_list(context, settings.cipherList.c_str());
   }
   if (!settings.certificateName.empty()) {
      std::string base = directory + "/" + settings.certificateName;
      SSL_CTX_use_certificate_file(context, (base + ".pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context, (base + ".key").c_str(), SSL_FILETYPE_PEM);
   }
   return context;
}

struct HandshakeOutcome {
   bool client = false;
   bool server = false;
   std::string version;  // the client's negotiated protocol, when it succeeded
   std::string cipher;
};

inline HandshakeOutcome RunHandshake(SSL* client, SSL* server)
{
   // A side that writes after the other gave up must fail its write, not end the process.
   signal(SIGPIPE, SIG_IGN);
   int sockets[2];
   HandshakeOutcome outcome;
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
      return outcome;
   }
   SSL_set_fd(client, sockets[0]);
   SSL_set_fd(server, sockets[1]);
   std::thread serverSide([&]() {
      outcome.server = SSL_accept(server) == 1;
      if (!outcome.server) {
         shutdown(sockets[1], SHUT_RDWR);
      }
      ERR_clear_error();
   });
   outcome.client = SSL_connect(client) == 1;
   if (!outcome.client) {
      shutdown(sockets[0], SHUT_RDWR);
   } else {
      outcome.version = SSL_get_version(client);
      outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
   }
   ERR_clear_error();
   serverSide.join();
   close(sockets[0]);
   close(sockets[1]);
   return outcome;
}

} // namespace SslTest
