#pragma once
// Adding and removing IPv4 addresses on the host's adapters: in the live configuration (IP Helper) and, on
// request, in the stored configuration (the adapter's TCP/IP interface values in the registry, under
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\<regname>").
//
// Adapters are named by their `macaddr` text (bl_nic.h); addresses, masks and gateways by dotted decimal
// texts, which must be four numbers 0 to 255 joined by dots. The functions report on standard output and keep
// no state. Each read-modify-write of the stored lists, and each AddIP and DelIP as a whole, is one step of
// the host (a winhost::HostTransaction), so two threads or processes that change the same adapter cannot lose
// each other's element.
#include <cstdint>
#include <string>
#include <vector>

#include "basic/bl_nic_info.h"

namespace bl {

// Adds the address to the adapter with that MAC (an address that this adapter holds already counts as added
// and leaves the registry alone; one that another adapter holds fails with "the ip %s is held by another
// adapter"); with `persist` a new address and its mask are also appended to "IPAddress" and
// "SubnetMask". Then, when the adapter does not list `gateway` (a valid address other than "0.0.0.0"), adds a
// default route through it (and with `persist` appends it to "DefaultGateway"), and removes the adapter's
// automatic addresses (169.254.x.y). False when the adapter is not found or a step fails.
bool AddIP(std::string mac, std::string address, std::string mask, std::string gateway, bool persist);

// Removes the address from the live configuration (from whichever adapter holds it) and, with `persist`, the
// address and the mask at its position from "IPAddress" and "SubnetMask" of the adapter that held it (with a
// warning line when that is not the adapter with that MAC). True also when the adapter is not found or the
// address is already gone; `gateway` is not used.
bool DelIP(std::string mac, std::string address, std::string mask, std::string gateway, bool persist);

// Removes every address of the adapter, live and stored. 0, or -1 at the first failure.
int DelIPInfo(const BlNicInfo& nic);

// Removes every address of every adapter. True when all were removed.
bool DelAllIPInfo();

// Writes one static configuration (each text as the only element; "" as an empty list) and the DHCP flag
// into every Ethernet adapter's interface values. Always 0.
int SetAllAdapterInfo(const std::string& address, const std::string& mask, const std::string& gateway,
                      bool dhcp);

// The same for the adapter with that interface GUID: 1 written, 0 the key could not be opened for writing.
int SetAdapterInfo(const std::string& guid, const std::string& address, const std::string& mask,
                   const std::string& gateway, bool dhcp);

// Appends the interface GUIDs of the Ethernet adapter drivers of the network class key to `names`.
void GetEthernetAdapterNames(std::vector<std::string>& names);

// The live address steps: AddIPAddress's code (0, 5010 already there, other platform codes) or -1 (index 0,
// a text that is not an address, IP Helper missing); DeleteIPAddress's code (0, 1168 no adapter holds it),
// 0 for a text that is not an address, -1 when IP Helper cannot be loaded.
int AddIPAddr(uint32_t index, const std::string& address, const std::string& mask);
int DelIPAddr(const std::string& address);

// A default route through `gateway` on the interface, copied from the first default route of the table.
bool AddGatewayRoute(uint32_t index, const std::string& gateway);
// Removes the first default route of the interface through `gateway`; true also when there was none.
bool DelGatewayRoute(uint32_t index, const std::string& gateway);

// The stored lists of the adapter's interface key.
bool AddIPToRegistry(const std::string& regname, const std::string& address, const std::string& mask);
bool DelIPFromRegistry(const std::string& regname, const std::string& address, const std::string& mask);
bool AddGatewayToRegistry(const std::string& regname, const std::string& gateway);
bool DelGatewayFromRegistry(const std::string& regname, const std::string& gateway);

}  // namespace bl
