#pragma once
// How tarnvalectl prints devices: an aligned table (or JSON) for the list,
// one field per line for a single device.
#include <string>
#include <vector>

#include "ctl/device_registry.h"

namespace tarnvale::tools {

// A header line and one line per device, columns padded to their widest
// value; every line ends with "\n".
std::string formatDeviceList(const std::vector<DeviceSummary>& devices);

// The list for scripts: [{"dev_id", "apply_from", "area", "role", "last_boot"}],
// in the list's order; "role" is the s_role column, "last_boot" the time of
// the latest boot as in the table, or null; bytes that are not UTF-8 become
// U+FFFD. Ends with "\n".
std::string deviceListJson(const std::vector<DeviceSummary>& devices);

// The device's fields, its latest boot (UUID in canonical form and time) and
// its seven documents with their stored digests; a digest that is not the
// MD5 of the stored document is marked stale.
std::string formatDeviceDetails(const DeviceDetails& details);

// A boot row's UUID for people: the canonical form when the stored text is
// the 32 lowercase hexadecimal digits the service writes, else the text as
// stored, quoted.
std::string displayBootUuid(const std::string& stored);

}  // namespace tarnvale::tools
