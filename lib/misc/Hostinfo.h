#pragma once

#include <cstdint>
#include <sys/types.h>

// Small facts about the host and the process. Cached answers are computed on first use and kept
// for the life of the process.

// True when uname's system name is the hypervisor kernel's ("Zukernel"); a failing uname is no.
bool Hostinfo_IsHypervisorKernel();
// A platform query that never holds on this system.
bool Hostinfo_AlwaysFalse();
// CLOCK_MONOTONIC in nanoseconds.
uint64_t Hostinfo_MonotonicNanos();
// Number 0 to 3 of the kernel version; 0 for any other index.
int Hostinfo_OSVersionPart(int index);

constexpr int HOSTINFO_PRIVILEGE_ROOT = 0;    // read as superuser
constexpr int HOSTINFO_PRIVILEGE_CALLER = 1;  // read as the caller
// The running program's path (a new UTF-8 string, release with free), or null.
char* Hostinfo_GetModulePath(int privilege);
// The file name of the loaded object holding the address (a new UTF-8 string), or null.
char* Hostinfo_PathOfAddress(const void* address);
// The host's canonical name, else its node name (a new UTF-8 string), or null.
char* Hostinfo_HostName();

constexpr int HOSTINFO_PROCESS_GONE = 0;
constexpr int HOSTINFO_PROCESS_EXISTS = 1;
constexpr int HOSTINFO_PROCESS_UNKNOWN = 2;
int Hostinfo_ProcessState(pid_t pid);

// The djb2 hash of the host name and a hardware id from a network interface's address; both
// outs are required.
void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hardwareId);

// Sources of the machine identity, replaceable so that tests (and hosts without "eth"
// interfaces) can give fixed answers. Install them before the first Hostinfo_MachineID.

// The six bytes of the named interface's hardware address; 0 or an errno value (ENODEV: no
// such interface).
using HostinfoHardwareAddressQuery = int (*)(const char* interfaceName, uint8_t address[6]);
// The canonical name of a node name into the buffer; false when it does not resolve.
using HostinfoHostNameResolver = bool (*)(const char* nodeName, char* buffer, size_t size);
// Null restores the system's source.
void Hostinfo_SetHardwareAddressQuery(HostinfoHardwareAddressQuery query);
void Hostinfo_SetHostNameResolver(HostinfoHostNameResolver resolver);
