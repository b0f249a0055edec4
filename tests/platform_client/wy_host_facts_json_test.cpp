// The host-facts texts against documents written by hand from the platform's key table.
#include "platform_client/wy_host_facts_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

namespace {

// Parses with jsoncpp's CharReader. A parse failure is a non-fatal test failure that prints the
// reader's errors and the text, and the test goes on with whatever value is returned, so callers
// compare parsed trees instead of strings.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// Every volume gets the same sizes, flags and type codes, and only the name, offset and access
// paths vary. That is why both expected volume objects repeat the same size, flag and type fields.
bl::BlSanVolumeInfo Volume(const std::string& name, uint64_t offset, std::vector<std::string> paths) {
    bl::BlSanVolumeInfo volume;
    volume.name = name;
    volume.diskOffset = offset;
    volume.totalSize = 10737418240ull;
    volume.freeSize = 4294967296ull;
    volume.isSystem = 0;
    volume.isBoot = 1;
    volume.volumeType = 1;
    volume.fsType = 5;
    volume.accessPaths = std::move(paths);
    volume.ntPath = "\\Device\\HarddiskVolume3";  // not carried
    return volume;
}

// A GPT SAN disk with two volumes (one without access path) and a disk without volumes.
std::vector<bl::BlSanDiskInfo> SampleDisks() {
    bl::BlSanDiskInfo gpt;
    gpt.name = "\\\\?\\PhysicalDrive1";
    gpt.serialId = "LUN-0001";
    gpt.driveType = 3;
    gpt.busType = 6;
    gpt.totalSize = 21474836480ull;
    gpt.partitionStyle = 1;
    gpt.status = 1;
    gpt.isBoot = false;
    // The second volume has no access paths, and its expected object has no access_path member at
    // all rather than an empty array.
    gpt.volumes = {Volume("E", 135266304, {"E"}), Volume("unkown", 10872684544ull, {})};
    // This disk keeps the default drive type, bus type, partition style and status, which the
    // expected text shows as "0", 0 and 0. With no volumes, it gets no volumes_info member.
    bl::BlSanDiskInfo bare;
    bare.name = "\\\\?\\PhysicalDrive2";
    bare.serialId = "\xd6\xd0\xce\xc4";  // code page 936 bytes
    bare.totalSize = 1073741824;
    bare.isBoot = true;
    bare.isDynamic = true;
    return {gpt, bare};
}

TEST(WyHostFactsJson, DisksAsThePlatformReadsThem) {
    const char* expected = R"({"disks_info": [
      {"disk_type": "3", "partition_type": "1", "name": "\\\\?\\PhysicalDrive1", "disk_serial": "LUN-0001",
       "is_dynamic_disk": false, "is_lvm": false, "is_boot": false, "total_size": "21474836480", "status": 1,
       "bus_type": 6, "volumes_info": [
         {"fs_type": "5", "volume_type": 1, "volume_name": "E", "total_size": "10737418240",
          "free_size": "4294967296", "disk_start_offset": "135266304", "is_system": "0", "is_boot": "1",
          "vol_type": 1, "dev_path": "", "access_path": ["E"]},
         {"fs_type": "5", "volume_type": 1, "volume_name": "unkown", "total_size": "10737418240",
          "free_size": "4294967296", "disk_start_offset": "10872684544", "is_system": "0", "is_boot": "1",
          "vol_type": 1, "dev_path": ""}]},
      {"disk_type": "0", "partition_type": "0", "name": "\\\\?\\PhysicalDrive2", "disk_serial": "\u4e2d\u6587",
       "is_dynamic_disk": true, "is_lvm": false, "is_boot": true, "total_size": "1073741824", "status": 0,
       "bus_type": 0}]})";
    const std::string text = DisksToJson(SampleDisks());
    Json::Value got = Parse(text);
    Json::Value want = Parse(expected);
    // The code page 936 bytes pass byte for byte (the hand-written form above is their UTF-8 reading).
    EXPECT_NE(text.find("\"\xd6\xd0\xce\xc4\""), std::string::npos);
    // The serial is checked only by the byte search above. Copying the hand-written value into the
    // parsed result keeps the tree comparison independent of how the reader decodes those
    // non-UTF-8 bytes.
    got["disks_info"][1]["disk_serial"] = want["disks_info"][1]["disk_serial"];
    // The whole parsed tree is compared, so member order and spacing in the expected text don't
    // matter. Sizes and offsets must still be strings, while status, bus_type, volume_type and
    // vol_type must be numbers.
    EXPECT_EQ(got, want) << text;
    // Styled as jsoncpp writes it: tab indentation, a final line break.
    EXPECT_EQ(text.substr(0, 17), "{\n\t\"disks_info\" :");
    EXPECT_EQ(text.back(), '\n');
}

TEST(WyHostFactsJson, EmptyListsAreNullAndEmptyMembersAreLeftOut) {
    // An empty list is written as a JSON null, not as an object with an empty array.
    EXPECT_EQ(DisksToJson({}), "null\n");
    EXPECT_EQ(NicsToJson({}), "null\n");

    bl::BlNicInfo nic;
    nic.name = "Adapter";
    nic.macaddr = "00:1a:2b:3c:4d:5e";
    // 4294967307 is 2^32 + 11, so it does not fit in 32 bits. The expected "index" string carries
    // all 64 bits.
    nic.index = 4294967307ll;
    nic.regname = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    // Each entry is written as ifname, ip and mask, in that order, as the expected ip_item objects
    // show.
    nic.ipinfo_list = {{"null", "192.0.2.21", "255.255.255.0"}, {"null", "192.0.2.22", "255.255.0.0"}};
    bl::BlNicInfo bare;
    // This adapter has only a gateway list, so it gets no ip_item member. Its empty name, macaddr
    // and regname still appear as empty strings, and its index appears as "0".
    bare.gateway_list = {{"null", "", ""}};
    const Json::Value want = Parse(R"({"nic_item": [
      {"name": "Adapter", "macaddr": "00:1a:2b:3c:4d:5e", "index": "4294967307",
       "regname": "{6B29FC40-CA47-1067-B31D-00DD010662DA}",
       "ip_item": [{"ip": "192.0.2.21", "mask": "255.255.255.0", "ifname": "null"},
                   {"ip": "192.0.2.22", "mask": "255.255.0.0", "ifname": "null"}]},
      {"name": "", "macaddr": "", "index": "0", "regname": "", "gateway_item": [{"gateway": "", "ifname": "null"}]}
    ]})");
    EXPECT_EQ(Parse(NicsToJson({nic, bare})), want);
}

TEST(WyHostFactsJson, ReadersGiveBackWhatTheTextCarries) {
    std::vector<bl::BlSanDiskInfo> disks = SampleDisks();
    // A diskId is set here so the check further down can show that it is dropped: the read-back
    // disk has an empty one.
    disks[0].diskId = "not carried";
    std::vector<bl::BlSanDiskInfo> back;
    ASSERT_TRUE(DisksFromJson(DisksToJson(disks), back));
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < disks.size(); ++i) {
        const bl::BlSanDiskInfo& a = disks[i];
        const bl::BlSanDiskInfo& b = back[i];
        // std::tie makes tuples of references, so one EXPECT_EQ compares every listed field at
        // once. This includes the serial bytes, which must come back unchanged.
        EXPECT_EQ(std::tie(a.name, a.serialId, a.driveType, a.busType, a.totalSize, a.partitionStyle, a.status,
                           a.isDynamic, a.isLvm, a.isBoot),
                  std::tie(b.name, b.serialId, b.driveType, b.busType, b.totalSize, b.partitionStyle, b.status,
                           b.isDynamic, b.isLvm, b.isBoot));
        EXPECT_TRUE(b.diskId.empty());
        ASSERT_EQ(a.volumes.size(), b.volumes.size());
        for (size_t v = 0; v < a.volumes.size(); ++v) {
            const bl::BlSanVolumeInfo& x = a.volumes[v];
            const bl::BlSanVolumeInfo& y = b.volumes[v];
            EXPECT_EQ(std::tie(x.name, x.devPath, x.diskOffset, x.totalSize, x.freeSize, x.isSystem, x.isBoot,
                               x.volumeType, x.fsType, x.accessPaths),
                      std::tie(y.name, y.devPath, y.diskOffset, y.totalSize, y.freeSize, y.isSystem, y.isBoot,
                               y.volumeType, y.fsType, y.accessPaths));
        }
    }
    std::vector<bl::BlSanDiskInfo> none;
    // The writer's text for an empty list reads back as success with no disks.
    EXPECT_TRUE(DisksFromJson("null\n", none));
    EXPECT_TRUE(none.empty());

    bl::BlNicInfo nic;
    nic.name = "A";
    nic.macaddr = "00:1a:2b:3c:4d:5e";
    nic.index = 11;
    nic.regname = "{X}";
    nic.ipinfo_list = {{"null", "192.0.2.21", "255.255.255.0"}};
    nic.gateway_list = {{"null", "192.0.2.1", ""}};
    std::vector<bl::BlNicInfo> nics;
    // After this round trip only the scalar members and the ip and gateway strings are checked.
    ASSERT_TRUE(NicsFromJson(NicsToJson({nic}), nics));
    ASSERT_EQ(nics.size(), 1u);
    EXPECT_EQ(std::tie(nics[0].name, nics[0].macaddr, nics[0].index, nics[0].regname),
              std::tie(nic.name, nic.macaddr, nic.index, nic.regname));
    ASSERT_EQ(nics[0].ipinfo_list.size(), 1u);
    EXPECT_EQ(nics[0].ipinfo_list[0].ip, "192.0.2.21");
    ASSERT_EQ(nics[0].gateway_list.size(), 1u);
    EXPECT_EQ(nics[0].gateway_list[0].gateway, "192.0.2.1");
}

// Texts of another shape are refused, never thrown.
TEST(WyHostFactsJson, ReadersRefuseOtherShapes) {
    // Each text is either not JSON, not an object holding a disks_info array, or has a member of
    // the wrong JSON type. Examples are status or the disk's is_boot given as strings, name as a
    // number, an access path that is not a string, and vol_type as a string.
    for (const char* text : {"", "not json", "[1]", R"({"disks_info": 5})", R"({"disks_info": [5]})",
                             R"({"disks_info": [{"status": "1"}]})", R"({"disks_info": [{"is_boot": "1"}]})",
                             R"({"disks_info": [{"name": 7}]})",
                             R"({"disks_info": [{"volumes_info": [{"access_path": [1]}]}]})",
                             R"({"disks_info": [{"volumes_info": [{"vol_type": "1"}]}]})"}) {
        std::vector<bl::BlSanDiskInfo> disks;
        // A refused text must make the reader return false; what it leaves in the vector is not
        // checked.
        EXPECT_FALSE(DisksFromJson(text, disks)) << text;
    }
    // These are rejected: an array instead of an object, nic_item as an object, index as a number
    // where the writer emits a string, ip as a number, and a gateway item that is not an object.
    for (const char* text : {"[]", R"({"nic_item": {}})", R"({"nic_item": [{"index": 11}]})",
                             R"({"nic_item": [{"ip_item": [{"ip": 1}]}]})",
                             R"({"nic_item": [{"gateway_item": [7]}]})"}) {
        std::vector<bl::BlNicInfo> nics;
        EXPECT_FALSE(NicsFromJson(text, nics)) << text;
    }
}

}  // namespace
