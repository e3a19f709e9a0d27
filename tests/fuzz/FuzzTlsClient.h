#pragma once

// What the TLS targets' clients share: blocking calls on a socket with send and
// receive time-outs, which a caught signal (the fuzzer's timer) cuts short
// without restarting them.
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace OvoFuzz {

// Connects the socket; an interrupted connect goes on, and is awaited.
inline bool ConnectSocket(int descriptor, const sockaddr_in& remote)
{
   if (connect(descriptor, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
      return true;
   }
   if (errno != EINTR) {
      return false;
   }
   pollfd entry = {descriptor, POLLOUT, 0};
   while (poll(&entry, 1, -1) < 0) {
      if (errno != EINTR) {
         return false;
      }
   }
   int failure = 0;
   socklen_t length = sizeof failure;
   if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      errno = failure;
      return false;
   }
   return true;
}

// Calls again while the call only wants to go on (its wait was interrupted, or
// the socket's time-out passed), for at most the time given; the last result.
template <class Call>
int RetryTls(SSL* tls, std::chrono::seconds limit, Call call)
{
   const auto end = std::chrono::steady_clock::now() + limit;
   for (;;) {
      const int result = call();
      const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(tls, result);
      ERR_clear_error();
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || std::chrono::steady_clock::now() >= end) {
         return result;
      }
   }
}

} // namespace OvoFuzz
