#pragma once

#include <cstdint>
#include <optional>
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
//   --http-port N       the reverse proxy's plain HTTP port on "localhost"
//                       (default none; the proxy's httpPort reads 80 then)
//   --listen ADDRESS    the address of the TLS and HTTP ports in place of
//                       "localhost" ("0.0.0.0": every address of the host)
//   --host NAME         the host's name in the journal (default "host")
//   --version V         about.version (default "7.0.2")
//   --datastore NAME    a datastore (repeatable; default one "ds1")
//   --vm "[ds] dir/f"   a registered VM (repeatable)
//   --user NAME:PASSWORD:ROLES  a local user (repeatable; ROLES comma-separated,
//                               -1 the administrator role)
//
// Logins. Account names match without regard to case, and a session's
// userName is the account's own spelling, whatever the login said. A local
// ticket (AcquireLocalTicket) is issued only for "yoxuser", the host's account
// for its agent (an administrator unless a --user of that name says
// otherwise): its userName is the ticket's own principal "ticket-<hex>", its
// file 0600 in the state directory. Login takes the newest ticket once, with
// that principal and the file's first 512 bytes, until it expires (60 s;
// the file goes then); the session is then "yoxuser"'s. "yoxuser" itself is
// taken only with a password of its own (a --user of that name). A session
// expires when no call of it has run for its idle time (30 minutes); an
// expired or ended session takes its property collector, filters and
// outstanding waits (cancelled) with it and is journalled as op "SessionEnd"
// with outcome "user=<name>". Login is journalled "ok user=<session's name>
// login=<name given>", AcquireLocalTicket "ok ticket=<principal> for=<name
// given>".
//   --task-delay MS     task duration (default 200, at least 1)
//   --wait-limit S      how long a WaitForUpdatesEx without maxWaitSeconds
//                       waits for a change before it answers nothing, in
//                       seconds (-1: without limit; default 900)
//   --capture-dir DIR   every request's raw body, as received and before its
//                       answer, in DIR/<seq>-<operation>.xml: seq six digits
//                       from 000001 in order of arrival over all endpoints,
//                       operation the SOAP operation's wire name ("unknown"
//                       when the body names none); each file written whole
// Once serving, the line "ready" goes to standard output, which then joins
// standard error.
//
// Every request is journalled before its answer: the stand-in's own calls
// with their outcome, the collector's as "called" (a refused one with its
// fault), a property read as op "Fetch:<name>", a GET as op "GET:<path>"
// (outcome "ok" or "404").
// A VM task while another of the VM is queued or running is refused with
// TaskInProgress. The journal's VM path has its blank as "_".
//
// Control commands (one a line on the socket, answer "ok" or "error <text>"):
//   delay MS                    task duration from now on
//   add-vm [ds] dir/file        registers a VM (its moId follows "ok ")
//   remove-vm MOID              unregisters it (its lock goes)
//   crash-vm MOID               powered off without a task, lock released
//   power-on MOID               powered on without a task, as the host starts
//                               its own VMs: lock and owner record taken as by
//                               PowerOnVM_Task, journalled as op "LocalPowerOn"
//                               with outcome "ok" or the fault (FileLocked,
//                               FileNotFound, InvalidPowerState), which the
//                               answer then carries after "error "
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
//   stall OPERATION MS          the next call of the operation is answered MS later
//                               (a property read's operation "Fetch:<name>")
//   refuse-login on|off         Login answers InvalidLogin
//   refusal-delay MS            a Login the host refuses is answered MS later,
//                               no thread waiting meanwhile (0, the default:
//                               at once); accepted logins are not delayed
//   ticket-lifetime MS          how long tickets issued from now on stay good
//   session-idle MS             the idle time of sessions that log in from now on
//   end-sessions                ends every logged-in session now, as its
//                               expiry does (answer "ok <how many>")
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
//   product-line ID             about.productLineId (default "kelpd")
//   user NAME PASSWORD ROLES    a local user; ROLES comma-separated; it replaces
//                               the account of that name in any case
//   perf refresh-rate N|none    the provider summary's refreshRate (default 20)
//   perf host COUNTER V[,V...]|none   the host's values of counter 5, 65611 or
//                               262144, oldest first (none: left out)
//   perf vm MOID COUNTER V[,V...]|none   a VM's values of 262145 or 262144;
//                               a VM without values gets no QueryPerf result
//   perf host-time MICROS|clock the newest host sample's time (UTC micros;
//                               default the current refresh period's start)
//   perf vm-time MOID MICROS|host   the newest VM sample's time (default the
//                               host's); samples lie one refresh period apart
//   perf delay MS               QueryPerf answers MS later (default 0)
//   count OP[@ENDPOINT]         how many requests of OP arrived (after "ok "),
//                               ENDPOINT "tls", "sdk" or "socket"; a
//                               property read counts as "Fetch"
//   no-about on|off             RetrieveServiceContent answers a hand-written
//                               content without about (the managers switched
//                               off still left out)
//   no-service-state on|off     a GET of ".../service" answers 404
//   negotiation answer|fail|absent
//                               the version selector ("infra-pandl-ns0"),
//                               open before a login: answers the first offered
//                               version this process knows (default), a
//                               SystemError, or ManagedObjectNotFound as for
//                               an object not served
//   host-connect-fault OP on|off
//                               calls of OP answer HostConnectFault: a task
//                               operation's task ends in it, nothing done; a
//                               plain call that does not declare it gets the
//                               framework's SystemError instead
//   vm-device MOID TYPE KEY [FILE]
//                               one more device of the VM: TYPE a device type
//                               ("VirtualDisk", "VirtualNVDIMM", ...), KEY
//                               unique in the VM, FILE (the rest of the line)
//                               its file backing
//   vm-devices-clear MOID       the VM's device list emptied
//   vm-ft MOID ROLE [PATH|PATH...]
//                               config.ftInfo: role, configPaths ('|' between
//                               them); role 1 a primary's info
//   firewall ovo-ports TCP UDP  the "ovo" rules' ports (TCP in and out, UDP in
//                               and out)
//   firewall ovo-remove         the "ovo" ruleset leaves the firewall
//                               ("firewall reset" brings it back)
//   firewall fail-enable        the next EnableRuleset answers HostConfigFault,
//                               nothing enabled
//   firewall set ID on|off      a ruleset's enabled flag, no call journalled
//   firewall reset              the rulesets as at the start
//
// The firewall system publishes "firewallInfo" with the rulesets
// "faultTolerance" and "ovo" (rules TCP and UDP 8182, inbound and outbound),
// both disabled at the start. EnableRuleset and DisableRuleset are journalled
// with outcome "ok ruleset=<id>", an unknown id answers NotFound
// ("zeb.fault.NotFound ruleset=<id>"); RefreshFirewall is journalled "ok" and
// changes nothing.
//
// The proxy's endpoint list holds one entry per namespace: AddEndpoint of a
// namespace already there ("/sdk" always is) answers AlreadyExists with the
// namespace as its name, journalled "zeb.fault.AlreadyExists <namespace>";
// RemoveEndpoint takes the entry equal to the one given, or answers NotFound.
//
// The TLS port is the host's reverse proxy: "/sdk" (and below) is the host
// agent's own; a path under a namespace the agent added (AddEndpoint, a
// LocalServiceSpec; the longest one that holds the path) goes with its method,
// URI, fields and body unchanged as plain HTTP to "localhost":<its port>, and
// the backend's answer comes back whole (hop-by-hop fields set anew). Its
// accessMode decides the listeners: "httpsOnly" the TLS port, "httpOnly" the
// plain one, "httpAndHttps" both, "httpsWithRedirect" the TLS port with a
// redirect to it from the plain one. Any other path, or one not served on
// that listener, answers 404. Each forwarded request is journalled before its
// answer as op "Proxy:<namespace>" with the status as outcome (502 when the
// backend cannot be reached or breaks off, 504 when it stays silent 300 s).
//
// The VM metadata manager keeps "ComQuandrelPalisorHA" metadata on the
// datastore itself (DIR/<ds>/.ovo-metadata), so every host of it reads the
// same: UpdateMetadata takes keys "[]" + "/ulmo/volumes/<ds>/..." (a result
// per input, NotFound for removing what is not there, InvalidArgument for a
// key outside every datastore or another operation), RetrieveAllMetadata the
// datastore's entries. The datastore system's CheckVmFileAccessibility answers
// one result per path ("[ds] rel" or "/ulmo/volumes/<ds>/rel"): accessible, or
// InvalidDatastore, InaccessibleDatastore, FileNotFound.
namespace KelpdStandin {

struct Options {
   std::string certDir;
   std::string journalDir;
   std::string stateDir;
   std::string volumesDir = "/ulmo/volumes";
   int32_t port = 443;
   int32_t sdkPort = 0;
   int32_t httpPort = 0;
   // The address the proxy's ports (TLS and HTTP) listen on.
   std::string listenAddress = "localhost";
   std::string sdkSocket;
   std::string hostName = "host";
   std::string version = "7.0.2";
   std::vector<std::string> datastores;
   std::vector<std::string> vms;
   std::vector<std::string> users;
   int32_t taskDelayMillis = 200;
   std::string captureDir;
   // The property collector's own default when unset.
   std::optional<int32_t> waitLimitSeconds;
};

// The process's application with its configuration written to configPath:
// the type system, version negotiation, TLS, a pool of minThreads to
// maxThreads named after prefix, log lines at consoleLevel and above on
// standard error only, and the elements of extraConfig under the root.
void StartFramework(const std::string& configPath, const std::string& productName, const std::string& consoleLevel,
                    int32_t minThreads, int32_t maxThreads, const std::string& prefix,
                    const std::string& extraConfig = std::string());

// False with the reason in error for unknown or malformed options.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// Serves until SIGTERM or SIGINT; the exit status.
int Run(const Options& options);

} // namespace KelpdStandin
