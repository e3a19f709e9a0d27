#pragma once

#include <set>
#include <string>

// The stand-in host layer's VMs powered on on this host, on the harness's
// word: the control file "vms-powered-on" names their ids (configuration
// paths) separated by blanks or commas. One complete list first, then, looked at each
// second, a VM state change with `pwrLocalHost` true for each id the word
// added and false for each it dropped. Each notification is journalled as
// "VmStateChange complete=<0|1>" followed by " <id>:<0|1>" per record.
namespace OvoStandin {

constexpr const char* kVmsPoweredOnWord = "vms-powered-on";

std::set<std::string> ReadPoweredOnVms();

// Publishes the complete list and starts following the word; later calls do nothing.
void StartVmReports();

} // namespace OvoStandin
