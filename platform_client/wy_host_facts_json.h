#pragma once
// The host facts as the management platform reads them: the disk list ("disks_info") and the adapter list
// ("nic_item") as styled JSON texts, and the readers that turn such texts back into records.
//
// Texts are bytes of the system's narrow code page (936) and pass unchanged. Sizes and codes travel as
// decimal texts or integers exactly as the platform expects them; an empty list gives the text of a JSON
// null, and an array member is left out when it would be empty.
#include <string>
#include <vector>

#include "basic/bl_nic_info.h"
#include "storage/bl_san_disk_info.h"

// {"disks_info": [disk, ...]}, one object per disk in list order.
std::string DisksToJson(const std::vector<bl::BlSanDiskInfo>& disks);
// {"nic_item": [adapter, ...]}, one object per adapter in list order.
std::string NicsToJson(const std::vector<bl::BlNicInfo>& nics);

// Append the records a text describes. False when the text is not JSON or a member has another type than
// the writer gives it (the records read before the fault stay appended); never throws. A decimal text that
// is not a number reads as 0.
bool DisksFromJson(const std::string& text, std::vector<bl::BlSanDiskInfo>& disks);
bool NicsFromJson(const std::string& text, std::vector<bl::BlNicInfo>& nics);
