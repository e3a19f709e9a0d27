#pragma once

namespace Lattix {
namespace Ssl {

// Takes every error queued for the calling thread off the TLS library's error
// queue and logs each; does nothing while the library is not loaded.
void DrainDanglingSslErrors();

} // namespace Ssl
} // namespace Lattix
