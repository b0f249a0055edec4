/*
 * Turns disk and adapter records into the styled JSON texts the platform reads, and parses such
 * texts back into records. The writers build one object per record and append it to the list
 * member, so an empty list leaves the root null. The readers go through ParseList, which also
 * accepts that null text, then walk each array with a nested Reader per element. A Reader notes a
 * type fault in a flag instead of throwing, and a record is appended only after its Reader reports
 * no fault.
 */
#include "platform_client/wy_host_facts_json.h"

#include <json/json.h>

#include "agent/messages/qov_json.h"
#include "basic/bl_convert.h"

namespace {

// Parses a list text: an object, or the null an empty list is written as (then *root is null).
bool ParseList(const std::string& text, Json::Value* root) {
    // Blanks are trimmed at both ends before comparing: for "  null\n" begin is 2 and end is 5, so
    // the four characters from 2 match "null". For "nullx" five characters are compared, so that
    // text goes to the parser, and so does an all-blank text, which has no begin.
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (begin != std::string::npos && text.compare(begin, end - begin + 1, "null") == 0) {
        *root = Json::Value();
        return true;
    }
    return qov::QovJsonParse(text, root);
}

std::string Decimal(uint64_t value) {
    return bl::ToString<long long>(static_cast<long long>(value));
}

std::string Decimal(int value) {
    return bl::ToString<int>(value);
}

// Strict readers of one member: an absent or null member leaves the default; another type is a fault.
class Reader {
  public:
    // An element that is neither object nor null, such as the 1 in "disks_info": [1], starts the
    // Reader faulted, and every member then reads as its default.
    explicit Reader(const Json::Value& object) : object_(object) { ok_ = object.isObject() || object.isNull(); }
    bool Ok() const { return ok_; }

    const Json::Value& Member(const char* key) {
        if (!ok_ || object_.isNull()) return Json::Value::nullSingleton();
        // find gives nullptr for an absent key and never adds one, so reading leaves the parsed
        // tree unchanged.
        const Json::Value* found = object_.find(key, key + std::char_traits<char>::length(key));
        return found ? *found : Json::Value::nullSingleton();
    }
    std::string Text(const char* key) {
        const Json::Value& value = Member(key);
        if (value.isNull()) return "";
        if (!value.isString()) return Fault();
        return value.asString();
    }
    // A number here, such as "total_size": 5, is a fault, because the writers send these values as
    // decimal texts.
    long long DecimalText(const char* key) { return bl::FromString<long long>(Text(key)); }
    int Int(const char* key) {
        const Json::Value& value = Member(key);
        if (value.isNull()) return 0;
        // A text such as "3" or a boolean fails isInt and faults the Reader.
        if (!value.isInt()) {
            ok_ = false;
            return 0;
        }
        return value.asInt();
    }
    bool Bool(const char* key) {
        const Json::Value& value = Member(key);
        if (value.isNull()) return false;
        if (!value.isBool()) {
            ok_ = false;
            return false;
        }
        return value.asBool();
    }
    // The elements of an array member (none when absent).
    const Json::Value& List(const char* key) {
        static const Json::Value empty(Json::arrayValue);
        const Json::Value& value = Member(key);
        if (value.isNull()) return empty;
        if (!value.isArray()) {
            ok_ = false;
            return empty;
        }
        return value;
    }

  private:
    std::string Fault() {
        ok_ = false;
        return "";
    }

    // A reference, so a Reader must not outlive the value it reads.
    const Json::Value& object_;
    bool ok_ = true;
};

}  // namespace

std::string DisksToJson(const std::vector<bl::BlSanDiskInfo>& disks) {
    // Stays null when the list is empty, which the styled text writes as null and ParseList reads
    // back as no disks.
    Json::Value root;
    for (const bl::BlSanDiskInfo& disk : disks) {
        Json::Value item;
        item["disk_type"] = Decimal(disk.driveType);
        item["partition_type"] = Decimal(disk.partitionStyle);
        item["name"] = disk.name;
        item["disk_serial"] = disk.serialId;
        item["is_dynamic_disk"] = disk.isDynamic;
        item["is_lvm"] = disk.isLvm;
        item["is_boot"] = disk.isBoot;
        item["total_size"] = Decimal(disk.totalSize);
        item["status"] = disk.status;
        item["bus_type"] = disk.busType;
        for (const bl::BlSanVolumeInfo& volume : disk.volumes) {
            Json::Value vol;
            vol["fs_type"] = Decimal(volume.fsType);
            // The platform reads the disk's partition style here, not the volume's type.
            vol["volume_type"] = disk.partitionStyle;
            vol["volume_name"] = volume.name;
            vol["total_size"] = Decimal(volume.totalSize);
            vol["free_size"] = Decimal(volume.freeSize);
            vol["disk_start_offset"] = Decimal(volume.diskOffset);
            // Unlike the disk's JSON booleans, these two flags travel as texts from ToString<bool>
            // and are read back as texts converted by FromString<bool>.
            vol["is_system"] = bl::ToString<bool>(volume.isSystem != 0);
            vol["is_boot"] = bl::ToString<bool>(volume.isBoot != 0);
            vol["vol_type"] = volume.volumeType;
            vol["dev_path"] = volume.devPath;
            for (const std::string& path : volume.accessPaths) vol["access_path"].append(path);
            item["volumes_info"].append(vol);
        }
        root["disks_info"].append(item);
    }
    return qov::QovJsonStyledText(root);
}

std::string NicsToJson(const std::vector<bl::BlNicInfo>& nics) {
    Json::Value root;
    for (const bl::BlNicInfo& nic : nics) {
        Json::Value item;
        item["name"] = nic.name;
        item["macaddr"] = nic.macaddr;
        item["index"] = bl::ToString<long long>(nic.index);
        item["regname"] = nic.regname;
        for (const bl::IPInfo& ip : nic.ipinfo_list) {
            Json::Value row;
            row["ip"] = ip.ip;
            row["mask"] = ip.mask;
            row["ifname"] = ip.ifname;
            item["ip_item"].append(row);
        }
        for (const bl::GatewayInfo& gateway : nic.gateway_list) {
            Json::Value row;
            row["gateway"] = gateway.gateway;
            row["ifname"] = gateway.ifname;
            item["gateway_item"].append(row);
        }
        root["nic_item"].append(item);
    }
    return qov::QovJsonStyledText(root);
}

bool DisksFromJson(const std::string& text, std::vector<bl::BlSanDiskInfo>& disks) {
    Json::Value root;
    if (!ParseList(text, &root)) return false;
    Reader top(root);
    // When the parsed root is neither object nor null, the top Reader is faulted: the loop does
    // not run, and the final Ok gives false with nothing appended.
    for (const Json::Value& element : top.List("disks_info")) {
        Reader in(element);
        bl::BlSanDiskInfo disk;
        disk.driveType = static_cast<int>(in.DecimalText("disk_type"));
        disk.partitionStyle = static_cast<int>(in.DecimalText("partition_type"));
        disk.name = in.Text("name");
        disk.serialId = in.Text("disk_serial");
        disk.totalSize = static_cast<uint64_t>(in.DecimalText("total_size"));
        disk.status = in.Int("status");
        disk.busType = in.Int("bus_type");
        disk.isDynamic = in.Bool("is_dynamic_disk");
        disk.isLvm = in.Bool("is_lvm");
        disk.isBoot = in.Bool("is_boot");
        for (const Json::Value& vol_element : in.List("volumes_info")) {
            Reader vin(vol_element);
            bl::BlSanVolumeInfo volume;
            volume.fsType = static_cast<int>(vin.DecimalText("fs_type"));
            volume.name = vin.Text("volume_name");
            volume.totalSize = static_cast<uint64_t>(vin.DecimalText("total_size"));
            volume.freeSize = static_cast<uint64_t>(vin.DecimalText("free_size"));
            volume.diskOffset = static_cast<uint64_t>(vin.DecimalText("disk_start_offset"));
            volume.isSystem = bl::FromString<bool>(vin.Text("is_system")) ? 1 : 0;
            volume.isBoot = bl::FromString<bool>(vin.Text("is_boot")) ? 1 : 0;
            volume.volumeType = vin.Int("vol_type");
            volume.devPath = vin.Text("dev_path");
            for (const Json::Value& path : vin.List("access_path")) {
                // A path that is not text ends the read at once, and the volume and disk being
                // built are dropped.
                if (!path.isString()) return false;
                volume.accessPaths.push_back(path.asString());
            }
            // Checked after every member is read, so one fault anywhere drops this volume and ends
            // the read; volumes and disks appended earlier remain.
            if (!vin.Ok()) return false;
            disk.volumes.push_back(volume);
        }
        if (!in.Ok()) return false;
        disks.push_back(disk);
    }
    // Also false when disks_info is present but is not an array.
    return top.Ok();
}

bool NicsFromJson(const std::string& text, std::vector<bl::BlNicInfo>& nics) {
    Json::Value root;
    if (!ParseList(text, &root)) return false;
    Reader top(root);
    for (const Json::Value& element : top.List("nic_item")) {
        Reader in(element);
        bl::BlNicInfo nic;
        nic.name = in.Text("name");
        nic.macaddr = in.Text("macaddr");
        nic.index = in.DecimalText("index");
        nic.regname = in.Text("regname");
        for (const Json::Value& row : in.List("ip_item")) {
            Reader rin(row);
            bl::IPInfo ip;
            ip.ip = rin.Text("ip");
            ip.mask = rin.Text("mask");
            ip.ifname = rin.Text("ifname");
            if (!rin.Ok()) return false;
            nic.ipinfo_list.push_back(ip);
        }
        for (const Json::Value& row : in.List("gateway_item")) {
            Reader rin(row);
            bl::GatewayInfo gateway;
            gateway.gateway = rin.Text("gateway");
            gateway.ifname = rin.Text("ifname");
            // Each row, address or gateway, is checked before it is appended; a row that is not an
            // object faults its Reader.
            if (!rin.Ok()) return false;
            nic.gateway_list.push_back(gateway);
        }
        if (!in.Ok()) return false;
        nics.push_back(nic);
    }
    // Also false when nic_item is present but is not an array.
    return top.Ok();
}
