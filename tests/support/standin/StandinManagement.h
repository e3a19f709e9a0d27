#pragma once

#include <functional>
#include <string>
#include <vector>

// The management service's stand-in in the harness program: until the agent's
// API exists, the tests configure the cluster through a UNIX-domain socket in
// the host's private run directory ("/var/run/quandrel/ovo-management.sock",
// mode 0600), one framed request at a time per connection (ManagementFrame.h).
// Requests: "SetHostList", "SetClusterConfig", "SetKvStore", each followed by
// the object's XML text; "SetVmMetadata" followed by a line "0" or "1"
// (skipUnprotectingVMs) and the XML; "DumpDebugInfo" followed by a file name,
// a plain name written in the run directory; "ReadClock", answered "ok
// monotonic=<µs> utc=<µs>" with the agent's readings through its clock seam.
// Each answer is journalled as
// "Management op=<name> answer=<answer>".
namespace OvoStandin {

// What the cluster manager's operations answer: true when the operation is
// known, with the answer text ("ok", "ok true", "ok false" or "fault <text>").
using ManagementCall = std::function<bool(const std::string& operation, const std::vector<std::string>& arguments,
                                          const std::string& objectText, std::string& answer)>;
// Set once, before StartStandinManagement, by the unit that calls the manager.
void SetManagementCall(ManagementCall call);

// The answer to one request body; public for the tests of the framing.
std::string AnswerManagementRequest(const std::string& body);

// Listens in the directory; false (journalled) when the socket cannot be made.
bool StartStandinManagement(const std::string& runDirectory);

} // namespace OvoStandin
