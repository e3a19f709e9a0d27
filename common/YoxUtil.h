#pragma once

#include <netdb.h>

#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Ref.h"

namespace Plexo {
class Any;
class LocalizableMessage;
} // namespace Plexo

// Small helpers the agent's modules share.
namespace YoxUtil {

// productVersion "major.minor.patch" and productBuild against spec: one to four
// numbers "major.minor.patch-build", its last character a rule: equal numbers
// match; "+" also a greater last number; "<" any product at least the spec's.
// The engineering version "e.x.p" matches only the spec "e.x.p". spec must not
// be empty.
bool IsVersionCompatible(const std::string& spec, const std::string& productVersion,
                         const std::string& productBuild);

std::string TrimLeft(const std::string& text, const std::string& characters);
std::string TrimRight(const std::string& text, const std::string& characters);
std::string Trim(const std::string& text, const std::string& characters);
// Trims " \r\n\t".
std::string TrimWhitespace(const std::string& text);

// The text up to and including the last delimiter; empty without one.
std::string PrefixThroughLast(const std::string& text, const std::string& delimiter);

// "<datastorePath>/.dvsData/<switchId>/<portKey>"; empty for an empty datastore path.
void MakeDvsDataPath(const std::string& datastorePath, const std::string& switchId,
                     const std::string& portKey, std::string& path);

// getaddrinfo without a service; a failure is logged and answers false. The
// caller frees the result with freeaddrinfo.
bool ResolveAddress(const std::string& host, const struct addrinfo* hints, struct addrinfo** result);
// A numeric IPv4 or IPv6 address; no name is looked up.
bool IsNumericAddress(const std::string& host);

// A message with the key and one argument per (name, value) pair, in order.
void MakeLocalizableMessage(const std::string& key,
                            const std::vector<std::pair<std::string, Lattix::Ref<Plexo::Any>>>& arguments,
                            Lattix::Ref<Plexo::LocalizableMessage>& message);

} // namespace YoxUtil
