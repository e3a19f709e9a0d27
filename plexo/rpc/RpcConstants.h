#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace Plexo {

// The prefix of a namespace URI ("urn:" and the wire namespace).
inline constexpr char URN_PREFIX[] = "urn:";

// The thread slot of the calling thread's request context.
uint32_t GetRequestContextTlsIndex();

// The request server's count of requests, from 0.
std::atomic<int64_t>& GetRequestCounter();

// The endpoint paths of the served APIs: "/sdk", "/yoxa" and "/ovo".
const std::unordered_set<std::string>& GetServicePaths();

} // namespace Plexo
