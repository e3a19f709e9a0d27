#pragma once

#include <cstddef>

namespace Ivex {
namespace Cluster {

// At most this many isolation addresses are taken, the first valid ones in
// the candidates' order.
constexpr size_t kMaxIsolationAddresses = 10;

// Publishes one IsolationChange notification on the calling thread; no named
// lock may be held.
void PublishIsolationChange(bool isolated);

} // namespace Cluster
} // namespace Ivex
