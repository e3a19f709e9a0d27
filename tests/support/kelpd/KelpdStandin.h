#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A stand-in host agent: one process per host namespace serving the host API
// over the project's own SOAP server and property collector.
//
// Options (each "--name value"):
//   --cert-dir DIR      holds "rui.crt" and "rui.key" (required)
//   --journal-dir DIR   the journal "journal" is appended there (required)
//   --state-dir DIR     tickets and the control socket "control" (required)
//   --volumes DIR       where datastore "<name>" lives on disk
//                       (default "/ulmo/volumes"; announced paths keep that root)
//   --port N            TLS port on "localhost" (default 443)
//   --sdk-port N        the direct "/sdk" on a plain TCP port on "localhost"
//   --sdk-socket PATH   the direct "/sdk" on a UNIX socket instead
//   --host NAME         the host's name in the journal (default "host")
//   --version V         about.version (default "7.0.2")
//   --datastore NAME    a datastore (repeatable; default one "ds1")
//   --vm "[ds] dir/f"   a registered VM (repeatable)
//   --user NAME:PASSWORD:ROLES  a local user (repeatable; ROLES comma-separated,
//                               -1 the administrator role)
//   --task-delay MS     task duration (default 200, at least 1)
// Once serving, the line "ready" goes to standard output, which then joins
// standard error.
//
// Every request is journalled before its answer: the stand-in's own calls
// with their outcome, the collector's as "called" (a refused one with its
// fault), a property read as op "Fetch:<name>".
// A VM task while another of the VM is queued or running is refused with
// TaskInProgress. The journal's VM path has its blank as "_".
//
// Control commands (one a line on the socket, answer "ok" or "error <text>"):
//   delay MS                    task duration from now on
//   add-vm [ds] dir/file        registers a VM (its moId follows "ok ")
//   remove-vm MOID              unregisters it (its lock goes)
//   crash-vm MOID               powered off without a task, lock released
//   set MOID PATH VALUE         any property or path below one, from text
//                               after the declared type; the change is
//                               recorded at PATH (a partial update)
//   set-raw MOID PROPERTY TEXT  the whole property becomes the string TEXT
//                               whatever its declared type (a mistyped value)
//   unset MOID PATH             clears the property or field
//   datastore-rename NAME NEW   summary.name and info.name
//   datastore-remove NAME       leaves the host's datastore list
//   datastore-inaccessible NAME summary.accessible false
//   question MOID ID TEXT       runtime.question of the VM (AnswerVM clears it)
//   shutdown-delay MS|never     how long ShutdownGuest takes (default the task
//                               delay; "never": the guest stays up)
//   fail-wait                   the next WaitForUpdatesEx answers a fault
//   drop-wait                   the next WaitForUpdatesEx is never answered
//   fail-filter                 the next CreateFilter answers InvalidProperty
//   refuse-login on|off         Login answers InvalidLogin
//   bad-ticket on|off           tickets hold bytes no Login accepts
//   ticket-bytes N              size of the next tickets (default 600; 0 makes
//                               an empty file, which no Login accepts)
//   no-sdk on|off               the endpoint list holds no "/sdk" entry
//   manager-off NAME            content field NAME left out: sessionManager,
//                               perfManager, taskManager, serviceManager,
//                               proxyService, ftManager, vmMetadataManager,
//                               hostDistributedVirtualSwitchManager,
//                               firewallSystem, firmwareSystem,
//                               serviceSystem, datastoreSystem, memoryManager,
//                               systemDebugManager ("manager-on" returns it); a
//                               field the schema requires (about) is refused,
//                               since the SOAP writer will not send it unset
//   version V                   about.version
//   user NAME PASSWORD ROLES    a local user; ROLES comma-separated
//   count OP[@ENDPOINT]         how many requests of OP arrived (after "ok "),
//                               ENDPOINT "tls", "sdk" or "socket"; a
//                               property read counts as "Fetch"
namespace KelpdStandin {

struct Options {
   std::string certDir;
   std::string journalDir;
   std::string stateDir;
   std::string volumesDir = "/ulmo/volumes";
   int32_t port = 443;
   int32_t sdkPort = 0;
   std::string sdkSocket;
   std::string hostName = "host";
   std::string version = "7.0.2";
   std::vector<std::string> datastores;
   std::vector<std::string> vms;
   std::vector<std::string> users;
   int32_t taskDelayMillis = 200;
};

// False with the reason in error for unknown or malformed options.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// Serves until SIGTERM or SIGINT; the exit status.
int Run(const Options& options);

} // namespace KelpdStandin
