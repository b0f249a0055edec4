// The state file: its JSON form, garbage handling, the host directory and drive paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Reads the whole file in binary mode, so CR, LF and NUL bytes come back unchanged; the tests use
// it to capture the state file exactly as the host wrote it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the text to a sibling file ending in ".new" and then renames it over the path, so the
// host never reads a half-written state file. The ASSERT inside a void helper ends only this
// helper when rename fails; gtest still marks the calling test as failed.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path + ".new", std::ios::binary);
    out << text;
    out.close();
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    // The getenv result is copied into value_ at once, because the setenv and unsetenv calls a
    // test makes later may invalidate that pointer.
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    // Puts the variable back as it was at construction: the saved value, with overwrite, or unset
    // when it was absent. The test's changes to the host directory, HOME and XDG_STATE_HOME
    // therefore end with the test.
    ~EnvGuard() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Not copied, so the string passed in must outlive the guard; every use here passes a literal
    // or a named constant.
    const char* name_;
    // Keeps "unset" apart from "set to an empty string", which getenv reports differently.
    bool had_;
    std::string value_;
};

// A state with something in every section, texts that need escaping (a NUL, quotes, control bytes, DEL and
// UTF-8, which stay as they are), registry keys out of byte order and every form of registry value.
HostState OddState() {
    // Every field left unset keeps its default, and those defaults are part of the expected text:
    // the whole storage section, the os block and the system directories.
    HostState s;
    // The largest 64-bit unsigned value, so the writer must emit all twenty digits as an unsigned
    // integer and not as a signed or floating number.
    s.generation = 18446744073709551615ull;
    s.next_context = 7;
    s.system.computer_name = std::string("N\0\"\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9", 15);
    s.system.sm_serverr2 = -3;
    s.system.architecture = 9;
    // Arrays keep the order given here, unlike object keys, which come out sorted.
    s.system.processors = {{3, 0}, {1, 2}};
    s.system.elevated = false;
    // Left at its defaults, this service shows what an untouched record looks like in the file:
    // state 1, start_type 3, type 16, both outcomes "target", and no error, polls_left or
    // pending_target fields.
    SvcRecord plain;
    plain.name = "Plain";
    plain.display_name = "Plain service";
    SvcRecord odd;
    odd.name = "Odd";
    odd.display_name = "Odd";
    odd.state = SERVICE_START_PENDING;
    odd.start_outcome = SvcOutcome::Pending;
    // Outcomes are written as lowercase words ("pending", "fallback"), not as numbers.
    odd.stop_outcome = SvcOutcome::Fallback;
    odd.start_error = 1053;
    odd.stop_error = 1061;
    odd.open_error = 5;
    odd.query_error = 6;
    odd.polls_left = 2;
    odd.pending_target = SERVICE_RUNNING;
    s.services = {plain, odd};
    AdapterRecord adapter;
    adapter.name = "{A}";
    adapter.index = 4;
    // 1 << 40 is written as 1099511627776.
    adapter.luid = 1ull << 40;
    // A MAC of any length is written as colon-separated lowercase hex pairs, here "00:1a:ff".
    adapter.mac = {0x00, 0x1a, 0xff};
    adapter.addresses = {AddrRecord{0x0100000A, 0x00FFFFFF, 7, IpDadStateTentative}};
    s.adapters = {adapter};
    s.routes = {RouteRecord{0, 0, 0x0101A8C0, 4, 4, 3, 25}};
    s.hops = {HopRecord{0x08080808, 3, 12}};
    // MakeKey creates each missing key along the path below the root and returns the last one, so
    // values can be set on the returned reference.
    RegKeyRecord& software = s.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE"});
    // A REG_SZ whose data ends in exactly one NUL gets the readable "sz" form with the terminator
    // dropped.
    software.SetValue("sz", REG_SZ, std::string("text\0", 5));
    // Without a terminator the same type has no readable form, so it is written as hex "data" and
    // can be restored byte for byte.
    software.SetValue("bare", REG_SZ, "no terminator");
    software.SetValue("list", REG_MULTI_SZ, MultiSz({"a", "b"}));
    software.SetValue("dword", REG_DWORD, Dword(0x12345678));
    // Two 4-byte Dword values joined give 8 bytes that read as a QWORD of 2 * 2^32 + 1 =
    // 8589934593, the number in the expected text.
    software.SetValue("qword", REG_QWORD, Dword(1) + Dword(2));
    // An empty value name is allowed. The explicit length keeps the leading NUL, so the binary
    // data is written as "00ff".
    software.SetValue("", REG_BINARY, std::string("\x00\xff", 2));
    // Subkeys are made in the order zeta, Alpha, beta, but the file lists them as Alpha, beta,
    // zeta, because subkeys are object keys and are written sorted.
    s.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "zeta"});
    // A key whose only setting is deny_access writes just that flag; keys with nothing set are
    // written as {}.
    s.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Alpha"}).deny_access = true;
    s.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "beta"});
    // Root alone creates an empty root, written as "HKEY_CURRENT_USER" : {}.
    s.Root("HKEY_CURRENT_USER");
    Json::Value row(Json::objectValue);
    // Doubles are written with 17 significant digits, so 0.1 becomes 0.10000000000000001 and 1e300
    // becomes 1.0000000000000001e+300, while 2.0 keeps its ".0".
    row["Real"] = 0.1;
    row["Whole"] = 2.0;
    row["Big"] = 1e300;
    // Written as -1 - max because the literal 9223372036854775808 does not fit in long long; the
    // file shows the full minimum.
    row["Negative"] = Json::Int64(-9223372036854775807ll - 1);
    row["Null"] = Json::Value();
    row["Nested"] = Json::Value(Json::arrayValue);
    row["Nested"].append(Json::Value(Json::arrayValue));
    row["Nested"].append(Json::Value(Json::objectValue));
    row["Nested"].append(1);
    row["Nested"].append("x");
    row["Nested"].append(true);
    s.wmi["Win32_Thing"].append(row);
    // An empty array stays on the key's line as [].
    s.wmi["Win32_Empty"] = Json::Value(Json::arrayValue);
    // Sections in kept are written as top-level keys in sorted position, which is why "shares"
    // falls between "services" and "storage".
    s.kept["shares"] = Json::Value(Json::arrayValue);
    s.kept["shares"].append("share");
    // The CallFault fields are error, after and times, as the expected text shows; a times of -1
    // is written as a signed number.
    s.faults.calls["OpenServiceA"] = CallFault{5, 1, 2};
    s.faults.calls["AddIPAddress"] = CallFault{87, 0, -1};
    s.faults.missing_modules = {"vds.dll"};
    s.faults.missing_functions = {"Foo"};
    s.faults.duplicate_addresses = {0x0200000A};
    // An exit code of 0xFFFFFFFF stays unsigned in the file as 4294967295.
    s.command_scripts = {CommandScript{"diskpart", "done\r\n", 4294967295u}};
    s.command_log = {"one", "two"};
    return s;
}

// The state file of OddState(), exactly as the host has always written it.
std::string OddStateText() {
    // The text is split around the computer_name line because a raw string cannot hold \x escapes.
    // The middle ordinary literal gives the DEL and UTF-8 bytes raw and the JSON escapes as
    // literal backslashes. Nested objects and arrays open on the line after a key's trailing "\" :
    // \", the file ends with a newline, and "format" : 2 is written although HostState has no such
    // field set here.
    return R"({
  "adapters" : 
  [
    {
      "addresses" : 
      [
        {
          "context" : 7,
          "dad_state" : 1,
          "ip" : "10.0.0.1",
          "mask" : "255.255.255.0"
        }
      ],
      "description" : "",
      "friendly_name" : "",
      "index" : 4,
      "luid" : 1099511627776,
      "mac" : "00:1a:ff",
      "name" : "{A}",
      "oper_status" : 1,
      "type" : 6
    }
  ],
  "commands" : 
  {
    "log" : 
    [
      "one",
      "two"
    ],
    "scripts" : 
    [
      {
        "exit_code" : 4294967295,
        "output" : "done\r\n",
        "prefix" : "diskpart"
      }
    ]
  },
  "faults" : 
  {
    "calls" : 
    {
      "AddIPAddress" : 
      {
        "after" : 0,
        "error" : 87,
        "times" : -1
      },
      "OpenServiceA" : 
      {
        "after" : 1,
        "error" : 5,
        "times" : 2
      }
    },
    "duplicate_addresses" : 
    [
      "10.0.0.2"
    ],
    "missing_functions" : 
    [
      "Foo"
    ],
    "missing_modules" : 
    [
      "vds.dll"
    ]
  },
  "format" : 2,
  "generation" : 18446744073709551615,
  "hops" : 
  [
    {
      "address" : "8.8.8.8",
      "hops" : 3,
      "rtt" : 12
    }
  ],
  "next_context" : 7,
  "registry" : 
  {
    "HKEY_CURRENT_USER" : {},
    "HKEY_LOCAL_MACHINE" : 
    {
      "keys" : 
      {
        "SOFTWARE" : 
        {
          "keys" : 
          {
            "Alpha" : 
            {
              "deny_access" : true
            },
            "beta" : {},
            "zeta" : {}
          },
          "values" : 
          [
            {
              "name" : "sz",
              "sz" : "text",
              "type" : 1
            },
            {
              "data" : "6e6f207465726d696e61746f72",
              "name" : "bare",
              "type" : 1
            },
            {
              "multi_sz" : 
              [
                "a",
                "b"
              ],
              "name" : "list",
              "type" : 7
            },
            {
              "dword" : 305419896,
              "name" : "dword",
              "type" : 4
            },
            {
              "name" : "qword",
              "qword" : 8589934593,
              "type" : 11
            },
            {
              "data" : "00ff",
              "name" : "",
              "type" : 3
            }
          ]
        }
      }
    }
  },
  "routes" : 
  [
    {
      "destination" : "0.0.0.0",
      "if_index" : 4,
      "mask" : "0.0.0.0",
      "metric" : 25,
      "next_hop" : "192.168.1.1",
      "protocol" : 3,
      "type" : 4
    }
  ],
  "services" : 
  [
    {
      "display_name" : "Plain service",
      "name" : "Plain",
      "pending_polls" : 1,
      "start_outcome" : "target",
      "start_type" : 3,
      "state" : 1,
      "stop_outcome" : "target",
      "type" : 16,
      "wait_hint" : 0
    },
    {
      "display_name" : "Odd",
      "name" : "Odd",
      "open_error" : 5,
      "pending_polls" : 1,
      "pending_target" : 4,
      "polls_left" : 2,
      "query_error" : 6,
      "start_error" : 1053,
      "start_outcome" : "pending",
      "start_type" : 3,
      "state" : 2,
      "stop_error" : 1061,
      "stop_outcome" : "fallback",
      "type" : 16,
      "wait_hint" : 0
    }
  ],
  "shares" : 
  [
    "share"
  ],
  "storage" : 
  {
    "change_counter" : 0,
    "changes" : [],
    "disks" : [],
    "iscsi" : 
    {
      "extra" : {},
      "initiator" : "iqn.1991-05.com.microsoft:velbrin-host01",
      "logins" : [],
      "portals" : [],
      "targets" : []
    },
    "journal" : false,
    "next_volume_device" : 1,
    "packs" : [],
    "providers" : [],
    "quorum" : 
    {
      "offset" : 0,
      "serial" : ""
    },
    "volumes" : []
  },
  "system" : 
  {
    "architecture" : 9,
    "common_appdata" : "C:\\ProgramData",
)"
           "    \"computer_name\" : \"N\\u0000\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\",\n"
           R"(    "elevated" : false,
    "memory_available" : 0,
    "memory_total" : 0,
    "os" : 
    {
      "build" : 14393,
      "major" : 10,
      "minor" : 0,
      "platform_id" : 2,
      "product_type" : 3,
      "service_pack" : "",
      "suite_mask" : 0
    },
    "placeholder_address" : "0.0.0.0",
    "processors" : 
    [
      {
        "mask" : 3,
        "relationship" : 0
      },
      {
        "mask" : 1,
        "relationship" : 2
      }
    ],
    "sm_serverr2" : -3,
    "system_directory" : "C:\\Windows\\system32"
  },
  "wmi" : 
  {
    "Win32_Empty" : [],
    "Win32_Thing" : 
    [
      {
        "Big" : 1.0000000000000001e+300,
        "Negative" : -9223372036854775808,
        "Nested" : 
        [
          [],
          {},
          1,
          "x",
          true
        ],
        "Null" : null,
        "Real" : 0.10000000000000001,
        "Whole" : 2.0
      }
    ]
  }
}
)";
}

// A storage section with something in every member (a disk on a block device, a target with a disk and
// a volume of its own) and texts that need escaping.
GUID Numbered(uint8_t n) {
    // Each n gives a different GUID by adding n to Data1 and placing n in the first byte of Data4.
    // For example, n = 1 is written as {A0B1C2D4-0102-F0E0-0100-00000000BEEF}: uppercase hex in
    // braces.
    return GUID{0xA0B1C2D3u + n, 0x0102, 0xF0E0, {n, 0, 0, 0, 0, 0, 0xBE, 0xEF}};
}

// Each member of the storage model is set, but the nested lun, volume, plex and second target are
// left mostly at their defaults. The expected text therefore also pins down those defaults, such
// as a disk's 512-byte sectors, partition style 1 and lun_bus_type -1, and a target's portal_port
// 3260.
DiskModel OddStorage() {
    DiskModel m;
    ProviderRecord provider;
    provider.id = Numbered(1);
    provider.name = "Dynamic \"Provider\"";
    provider.dynamic = true;
    m.providers = {provider};
    PackRecord pack;
    pack.id = Numbered(2);
    pack.provider = provider.id;
    pack.name = "Pack\t1";
    pack.status = -2;
    m.packs = {pack};
    DiskRecord disk;
    disk.number = 3;
    disk.id = Numbered(3);
    disk.status = 4;
    disk.read_only = true;
    disk.removable = true;
    disk.size = 1ull << 40;
    disk.bytes_per_sector = 4096;
    disk.bus_type = 9;
    disk.partition_style = 2;
    // The largest 32-bit value, so the writer must treat the signature as unsigned.
    disk.signature = 0xFFFFFFFFu;
    disk.gpt_disk_id = Numbered(4);
    disk.gpt_first_usable = 17408;
    disk.gpt_usable_length = 1099511593472ull;
    disk.gpt_max_partitions = 64;
    DiskPartitionRecord part;
    part.number = 1;
    part.offset = 1048576;
    part.size = 4096;
    part.flags = 1;
    part.mbr_type = 0xEE;
    part.active = true;
    part.recognized = false;
    part.hidden_sectors = 63;
    part.gpt_type = Numbered(5);
    part.gpt_id = Numbered(6);
    // With both the top and bottom bits set, the value must come out as the unsigned
    // 9223372036854775809, not a negative number.
    part.gpt_attributes = 0x8000000000000001ull;
    // The UTF-16 name is written to the file as UTF-8.
    part.gpt_name = u"Basic data \u00e9";
    disk.partitions = {part};
    disk.vendor = "V\\endor";
    disk.product = "Pro\ndyct";
    disk.revision = "2";
    // has_serial is written separately, and the serial is still written even when it is false.
    disk.has_serial = false;
    disk.serial = std::string("S\0N", 3);
    disk.lun_bus_type = 7;
    disk.lun_signature = Numbered(7);
    DiskIdentifierRecord ident;
    ident.code_set = 2;
    ident.type = 8;
    ident.bytes = {0x00, 0xab, 0xff};
    // The default identifier is written with code_set 1, an empty "hex" and type 0.
    disk.identifiers = {ident, DiskIdentifierRecord{}};
    disk.pack = pack.id;
    disk.iscsi_target = "iqn.2000-01.com.example:t1";
    disk.iscsi_lun = 5;
    disk.description = "first \xc3\xa9";
    disk.block_device = "/dev/loop3";
    m.disks = {disk};
    VolumeRecord volume;
    volume.id = Numbered(8);
    volume.type = 12;
    volume.status = 3;
    volume.flags = 3;
    volume.size = 4096;
    volume.device_name = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1";
    volume.fs_type = 0;
    volume.allocation_unit = 65536;
    volume.free_bytes = 100;
    volume.label = "Data";
    volume.access_paths = {"E:\\", "C:\\mnt\\e\\"};
    volume.mounted = false;
    PlexRecord plex;
    plex.id = Numbered(9);
    plex.type = 13;
    plex.stripe_size = 65536;
    plex.extents = {VolumeExtentRecord{3, 1048576, 4096, 1}};
    volume.plexes = {plex, PlexRecord{}};
    m.volumes = {volume};
    m.change_counter = 18446744073709551615ull;
    DiskChangeRecord change;
    change.counter = 9;
    change.object_type = 61;
    change.event = 33;
    change.object = volume.id;
    change.offset = 512;
    // The UTF-16 drive letter is stored as its number, 69 for 'E'.
    change.letter = u'E';
    m.changes = {change};
    m.next_volume_device = 2;
    m.journal = true;
    m.iscsi.initiator = "iqn.1991-05.com.microsoft:node";
    IscsiPortalRecord portal;
    portal.address = "10.0.0.9";
    portal.port = 3261;
    portal.symbolic_name = "array";
    portal.initiator_name = "Root\\ISCSIPRT\\0000_0";
    portal.initiator_port = 1;
    m.iscsi.portals = {portal};
    IscsiTargetRecord target;
    target.iqn = "iqn.2000-01.com.example:t1";
    target.portal_address = "10.0.0.9";
    target.portal_port = 3261;
    DiskRecord lun;
    lun.number = 7;
    lun.serial = "LUN7";
    target.disks = {lun};
    target.volumes = {VolumeRecord{}};
    m.iscsi.targets = {target, IscsiTargetRecord{}};
    m.iscsi.logins = {IscsiLoginRecord{"iqn.2000-01.com.example:t1", false}};
    // Extra iSCSI data is kept as free JSON, and its keys are written sorted, so "b" comes before
    // "chap".
    m.iscsi.extra["chap"] = Json::Value(Json::arrayValue);
    m.iscsi.extra["chap"].append(1.5);
    m.iscsi.extra["b"] = "x";
    m.quorum.serial = "600507680C808044A800000000000013";
    m.quorum.offset = 8192;
    return m;
}

// The section as the state file holds it, from its name to the next section's.
std::string OddStorageText() {
    // The slice runs from the storage key up to the system key, so it includes storage's closing
    // "}," line. The raw string is split where a line holds non-ASCII bytes that need \x escapes.
    // "device_type" : 7 appears on every disk even though no test sets it.
    return R"(  "storage" : 
  {
    "change_counter" : 18446744073709551615,
    "changes" : 
    [
      {
        "counter" : 9,
        "event" : 33,
        "letter" : 69,
        "object" : "{A0B1C2DB-0102-F0E0-0800-00000000BEEF}",
        "object_type" : 61,
        "offset" : 512
      }
    ],
    "disks" : 
    [
      {
        "block_device" : "/dev/loop3",
        "bus_type" : 9,
        "bytes_per_sector" : 4096,
)"
           "        \"description\" : \"first \xc3\xa9\",\n"
           R"(        "device_type" : 7,
        "gpt_disk_id" : "{A0B1C2D7-0102-F0E0-0400-00000000BEEF}",
        "gpt_first_usable" : 17408,
        "gpt_max_partitions" : 64,
        "gpt_usable_length" : 1099511593472,
        "has_serial" : false,
        "id" : "{A0B1C2D6-0102-F0E0-0300-00000000BEEF}",
        "identifiers" : 
        [
          {
            "code_set" : 2,
            "hex" : "00abff",
            "type" : 8
          },
          {
            "code_set" : 1,
            "hex" : "",
            "type" : 0
          }
        ],
        "iscsi_lun" : 5,
        "iscsi_target" : "iqn.2000-01.com.example:t1",
        "lun_bus_type" : 7,
        "lun_signature" : "{A0B1C2DA-0102-F0E0-0700-00000000BEEF}",
        "number" : 3,
        "pack" : "{A0B1C2D5-0102-F0E0-0200-00000000BEEF}",
        "partition_style" : 2,
        "partitions" : 
        [
          {
            "active" : true,
            "flags" : 1,
            "gpt_attributes" : 9223372036854775809,
            "gpt_id" : "{A0B1C2D9-0102-F0E0-0600-00000000BEEF}",
)"
           "            \"gpt_name\" : \"Basic data \xc3\xa9\",\n"
           R"(            "gpt_type" : "{A0B1C2D8-0102-F0E0-0500-00000000BEEF}",
            "hidden_sectors" : 63,
            "mbr_type" : 238,
            "number" : 1,
            "offset" : 1048576,
            "recognized" : false,
            "size" : 4096
          }
        ],
        "product" : "Pro\ndyct",
        "read_only" : true,
        "removable" : true,
        "revision" : "2",
        "serial" : "S\u0000N",
        "signature" : 4294967295,
        "size" : 1099511627776,
        "status" : 4,
        "vendor" : "V\\endor"
      }
    ],
    "iscsi" : 
    {
      "extra" : 
      {
        "b" : "x",
        "chap" : 
        [
          1.5
        ]
      },
      "initiator" : "iqn.1991-05.com.microsoft:node",
      "logins" : 
      [
        {
          "persistent" : false,
          "target" : "iqn.2000-01.com.example:t1"
        }
      ],
      "portals" : 
      [
        {
          "address" : "10.0.0.9",
          "initiator_name" : "Root\\ISCSIPRT\\0000_0",
          "initiator_port" : 1,
          "port" : 3261,
          "symbolic_name" : "array"
        }
      ],
      "targets" : 
      [
        {
          "disks" : 
          [
            {
              "bus_type" : 11,
              "bytes_per_sector" : 512,
              "description" : "",
              "device_type" : 7,
              "gpt_disk_id" : "{00000000-0000-0000-0000-000000000000}",
              "gpt_first_usable" : 0,
              "gpt_max_partitions" : 128,
              "gpt_usable_length" : 0,
              "has_serial" : true,
              "id" : "{00000000-0000-0000-0000-000000000000}",
              "identifiers" : [],
              "iscsi_lun" : 0,
              "iscsi_target" : "",
              "lun_bus_type" : -1,
              "lun_signature" : "{00000000-0000-0000-0000-000000000000}",
              "number" : 7,
              "pack" : "{00000000-0000-0000-0000-000000000000}",
              "partition_style" : 1,
              "partitions" : [],
              "product" : "Virtual Disk",
              "read_only" : false,
              "removable" : false,
              "revision" : "1.0",
              "serial" : "LUN7",
              "signature" : 0,
              "size" : 0,
              "status" : 1,
              "vendor" : "VELBRIN"
            }
          ],
          "iqn" : "iqn.2000-01.com.example:t1",
          "portal_address" : "10.0.0.9",
          "portal_port" : 3261,
          "volumes" : 
          [
            {
              "access_paths" : [],
              "allocation_unit" : 4096,
              "device_name" : "",
              "flags" : 0,
              "free_bytes" : 0,
              "fs_type" : 4,
              "id" : "{00000000-0000-0000-0000-000000000000}",
              "label" : "",
              "mounted" : true,
              "plexes" : [],
              "size" : 0,
              "status" : 1,
              "type" : 10
            }
          ]
        },
        {
          "disks" : [],
          "iqn" : "",
          "portal_address" : "",
          "portal_port" : 3260,
          "volumes" : []
        }
      ]
    },
    "journal" : true,
    "next_volume_device" : 2,
    "packs" : 
    [
      {
        "id" : "{A0B1C2D5-0102-F0E0-0200-00000000BEEF}",
        "name" : "Pack\t1",
        "provider" : "{A0B1C2D4-0102-F0E0-0100-00000000BEEF}",
        "status" : -2
      }
    ],
    "providers" : 
    [
      {
        "dynamic" : true,
        "id" : "{A0B1C2D4-0102-F0E0-0100-00000000BEEF}",
        "name" : "Dynamic \"Provider\"",
        "version" : "1.0"
      }
    ],
    "quorum" : 
    {
      "offset" : 8192,
      "serial" : "600507680C808044A800000000000013"
    },
    "volumes" : 
    [
      {
        "access_paths" : 
        [
          "E:\\",
          "C:\\mnt\\e\\"
        ],
        "allocation_unit" : 65536,
        "device_name" : "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
        "flags" : 3,
        "free_bytes" : 100,
        "fs_type" : 0,
        "id" : "{A0B1C2DB-0102-F0E0-0800-00000000BEEF}",
        "label" : "Data",
        "mounted" : false,
        "plexes" : 
        [
          {
            "extents" : 
            [
              {
                "disk" : 3,
                "member" : 1,
                "offset" : 1048576,
                "size" : 4096
              }
            ],
            "id" : "{A0B1C2DC-0102-F0E0-0900-00000000BEEF}",
            "stripe_size" : 65536,
            "type" : 13
          },
          {
            "extents" : [],
            "id" : "{00000000-0000-0000-0000-000000000000}",
            "stripe_size" : 0,
            "type" : 10
          }
        ],
        "size" : 4096,
        "status" : 3,
        "type" : 12
      }
    ]
  },
)";
}

}  // namespace

TEST(WinhostState, TheStateFileKeepsItsLayoutByteForByte) {
    // Compares the whole file byte for byte, so any change to a key name, key order, indentation,
    // number format or escape fails this test.
    EXPECT_EQ(OddStateText(), StateToJsonText(OddState()));
}

TEST(WinhostState, TheStorageSectionKeepsItsLayoutByteForByte) {
    HostState state;
    state.storage = OddStorage();
    // Only storage is set, so the slice depends on this section alone. Top-level keys are indented
    // by two spaces, and the text is cut at the first match of each top-level key.
    const std::string text = StateToJsonText(state);
    const size_t begin = text.find("  \"storage\" : \n");
    const size_t end = text.find("  \"system\" : \n");
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(OddStorageText(), text.substr(begin, end - begin));
}

// Sections kept as JSON are laid out as jsoncpp's styled writer lays out the same document.
TEST(WinhostState, JsonSectionsAreLaidOutAsTheStyledWriterDoes) {
    Json::Value nested(Json::objectValue);
    nested["b"] = Json::Value(Json::arrayValue);
    nested["b"].append(Json::Value(Json::arrayValue));
    nested["b"][0].append(-1.5e-7);
    nested["a"] = Json::Value(Json::objectValue);
    // Explicit lengths keep the NULs in the key and the value, which a char* would cut short.
    nested[std::string("\0key", 4)] = std::string("v\0\x01\"", 4);
    Json::Value many(Json::arrayValue);
    // Thirty entries give an array far longer than the short ones in the other cases.
    for (int i = 0; i < 30; ++i) many.append(i);
    const Json::Value cases[] = {Json::Value(),
                                 Json::Value(true),
                                 Json::Value(-7),
                                 Json::Value(Json::UInt64(18446744073709551615ull)),
                                 Json::Value(3.0),
                                 Json::Value(1e-320),
                                 Json::Value("\xe2\x98\x83 \x7f \\ \t"),
                                 Json::Value(Json::arrayValue),
                                 Json::Value(Json::objectValue),
                                 nested,
                                 many};
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    Json::CharReaderBuilder reader_builder;
    std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
    for (const Json::Value& value : cases) {
        HostState state;
        state.wmi = value;
        const std::string text = StateToJsonText(state);
        Json::Value document;
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, nullptr));
        document["wmi"] = value;
        // writeString adds no final newline, but the host's file ends in one.
        EXPECT_EQ(Json::writeString(builder, document) + "\n", text) << value.toStyledString();
    }
}

TEST(WinhostState, DefaultMachineSurvivesTheJsonRoundTrip) {
    HostState machine = DefaultMachine();
    std::string text = StateToJsonText(machine);
    HostState back;
    std::string error;
    // The text is written, read back and written again, and both texts must match, so each field
    // the writer emits must also be read.
    ASSERT_TRUE(StateFromJsonText(text, &back, &error)) << error;
    EXPECT_EQ(text, StateToJsonText(back));
    // Raw registry bytes that have no readable form come back exactly.
    machine.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "T"})
        .SetValue("odd", REG_MULTI_SZ, std::string("a\0b", 3));
    machine.MakeKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "T"}).SetValue("bare", REG_SZ, "no terminator");
    ASSERT_TRUE(StateFromJsonText(StateToJsonText(machine), &back, &error));
    // The path and the value name are looked up in other letter cases than they were made with, so
    // both lookups here ignore case.
    const RegKeyRecord* key = back.FindKey("HKEY_LOCAL_MACHINE", {"software", "t"});
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(std::string("a\0b", 3), key->FindValue("ODD")->data);
    EXPECT_EQ("no terminator", key->FindValue("bare")->data);
    // Sections without a facility yet are kept as given; the disk model comes back whole.
    EXPECT_TRUE(back.kept["shares"].isArray());
    // These counts and the serial are properties of DefaultMachine's storage, checked after the
    // round trip.
    EXPECT_EQ(6u, back.storage.disks.size());
    EXPECT_EQ(1u, back.storage.iscsi.portals.size());
    EXPECT_EQ("600507680C808044A800000000000013", back.storage.quorum.serial);
}

TEST(WinhostState, WrongTypesTakeDefaultsAndGarbageIsRefused) {
    HostState s;
    std::string error;
    // A section of the wrong type gives an empty or default result instead of a refusal, and only
    // bad JSON fails the load. Bad items are handled at their own level: the adapter with a string
    // index is dropped, a bad MAC becomes empty, an address without four parts is left out, and a
    // fault given as a bare number is taken as its error code.
    ASSERT_TRUE(StateFromJsonText(
        R"({"services": 5, "adapters": [{"index": "x"}, {"index": 3, "mac": "zz", "addresses": [{"ip": "1.2.3"}]}],
            "system": {"computer_name": 7, "memory_total": -1}, "registry": {"HKEY_LOCAL_MACHINE": {"keys": []}},
            "faults": {"calls": {"AddIPAddress": 5}}})",
        &s, &error))
        << error;
    EXPECT_TRUE(s.services.empty());
    ASSERT_EQ(1u, s.adapters.size());  // the adapter without a usable index is left out
    EXPECT_TRUE(s.adapters[0].mac.empty());
    EXPECT_TRUE(s.adapters[0].addresses.empty());
    EXPECT_EQ("", s.system.computer_name);
    EXPECT_EQ(5u, s.faults.calls["AddIPAddress"].error);
    // Each of these is refused: empty text, a top-level array, truncated JSON, control bytes and
    // the bare word "nul".
    for (const char* garbage : {"", "[1,2]", "{\"a\":", "\x01\x02 not json", "nul"}) {
        EXPECT_FALSE(StateFromJsonText(garbage, &s, &error)) << garbage;
    }
    // 100000 nested brackets are refused as well; the test checks only that loading fails.
    std::string deep(100000, '[');
    EXPECT_FALSE(StateFromJsonText(deep, &s, &error));
}

TEST(WinhostState, AGarbledStateFileFailsCallsAndARepairedOneIsReloaded) {
    // Each host call in this test reads host.json again, so a garbled file makes registry, service
    // and system calls fail with ERROR_NOT_READY, and a repaired file is used at the next call
    // without any reset.
    ScopedHost host;
    std::string path = host.Dir() + "/host.json";
    std::string good = ReadFile(path);
    WriteFile(path, "{ this is not json");
    EXPECT_EQ(ERROR_NOT_READY, ReadHost([](const HostState&) {}));
    // The service API reports the failure through a null handle and GetLastError, while the
    // registry API returns the code directly.
    EXPECT_EQ(nullptr, OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    HKEY key;
    EXPECT_EQ(static_cast<LONG>(ERROR_NOT_READY),
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));

    // A change made behind the process's back (another process, an editor) is seen at the next call.
    HostState edited;
    std::string error;
    ASSERT_TRUE(StateFromJsonText(good, &edited, &error));
    edited.system.computer_name = "EDITED";
    WriteFile(path, StateToJsonText(edited));
    char name[64];
    // On entry, size holds the buffer's capacity in characters.
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_STREQ("EDITED", name);
}

// The host reads its state file whole whatever its size: around the sizes it reads in one call and beyond.
TEST(WinhostState, StateFilesOfAnySizeAreReadWhole) {
    // The file is rewritten for each size, the first holding an empty name. The sizes sit around
    // 4096 and 64 KiB and go well past them, so a read that stopped after one fixed-size chunk
    // would cut the name.
    ScopedHost host;
    const std::string path = host.Dir() + "/host.json";
    const std::string head = "{\"system\": {\"computer_name\": \"";
    const std::string tail = "\"}}";
    for (size_t file_size : {head.size() + tail.size(), size_t{4096}, size_t{65535}, size_t{65536},
                             size_t{65537}, size_t{300000}}) {
        // Labels any failure with the size being tried.
        SCOPED_TRACE(file_size);
        const std::string name(file_size - head.size() - tail.size(), 'N');
        WriteFile(path, head + name + tail);
        // Confirms the helper wrote the whole file before the host reads it.
        ASSERT_EQ(file_size, ReadFile(path).size());
        std::string seen;
        ASSERT_EQ(ERROR_SUCCESS, ReadHost([&](const HostState& s) { seen = s.system.computer_name; }));
        EXPECT_EQ(name, seen);
    }
    // An empty file is treated like garbage, not as a default state.
    WriteFile(path, "");  // an empty file is no state
    EXPECT_EQ(ERROR_NOT_READY, ReadHost([](const HostState&) {}));
}

TEST(WinhostState, EveryChangeRaisesTheGenerationAndReplacesTheFile) {
    ScopedHost host;
    uint64_t before = host.State().generation;
    struct stat st1, st2;
    ASSERT_EQ(0, stat((host.Dir() + "/host.json").c_str(), &st1));
    // Update writes through the host, so the generation must rise by exactly one.
    host.Update([](HostState& s) { s.system.computer_name = "X"; });
    ASSERT_EQ(0, stat((host.Dir() + "/host.json").c_str(), &st2));
    EXPECT_EQ(before + 1, host.State().generation);
    // A new inode shows the file was replaced by rename, as WriteFile does, and not rewritten in
    // place, so a reader never sees it half written.
    EXPECT_NE(st1.st_ino, st2.st_ino);  // a new file renamed over the old one, never a rewrite in place
    // A change that changes nothing writes nothing.
    ASSERT_EQ(ERROR_SUCCESS, UpdateHost([](HostState&) { return false; }));
    EXPECT_EQ(before + 1, host.State().generation);
}

TEST(WinhostState, NestedHostCallsAreRefusedNotDeadlocked) {
    ScopedHost host;
    DWORD inner = ERROR_SUCCESS;
    // A host call made inside another returns ERROR_NOT_READY at once instead of waiting on the
    // outer call. The following call then succeeds, so the outer call leaves no busy mark behind.
    ASSERT_EQ(ERROR_SUCCESS, ReadHost([&](const HostState&) { inner = ReadHost([](const HostState&) {}); }));
    EXPECT_EQ(ERROR_NOT_READY, inner);
    EXPECT_EQ(ERROR_SUCCESS, ReadHost([](const HostState&) {}));
}

TEST(WinhostState, TheEnvironmentSelectsTheHostDirectory) {
    // The guards restore all three variables when the test ends, whatever it sets or unsets.
    EnvGuard dir_guard(kHostDirEnv), xdg_guard("XDG_STATE_HOME"), home_guard("HOME");
    // Checks the order of lookup: the host-directory variable first, then XDG_STATE_HOME, then
    // HOME under .local/state, and last a /tmp directory named with the effective user id. Each
    // step unsets the one before so the next one is reached.
    setenv(kHostDirEnv, "/some/where", 1);
    EXPECT_EQ("/some/where", DefaultHostDir());
    unsetenv(kHostDirEnv);
    setenv("XDG_STATE_HOME", "/xdg", 1);
    EXPECT_EQ("/xdg/velbrin-winhost", DefaultHostDir());
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ("/home/u/.local/state/velbrin-winhost", DefaultHostDir());
    unsetenv("HOME");
    EXPECT_EQ("/tmp/velbrin-winhost-" + std::to_string(geteuid()), DefaultHostDir());

    // A missing directory named by the environment is created with the default machine.
    char pattern[] = "/tmp/winhost-env-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern then names the created directory and
    // is later used to remove it.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = std::string(pattern) + "/nested/host";
    setenv(kHostDirEnv, dir.c_str(), 1);
    // An empty SetHostDir drops any explicit choice, so HostDir comes from the environment again.
    SetHostDir("");
    EXPECT_EQ(dir, HostDir());
    // EnsureHost creates the two missing directory levels and writes the default machine,
    // including the files it keeps under drives/E.
    EXPECT_EQ(ERROR_SUCCESS, EnsureHost());
    std::string computer;
    EXPECT_EQ(ERROR_SUCCESS, ReadHost([&](const HostState& s) { computer = s.system.computer_name; }));
    EXPECT_EQ("VELBRIN-HOST01", computer);
    EXPECT_EQ(0,
              access((dir + "/drives/E/app/oracle/admin/ORCL/pfile/init.ora.1032024103015").c_str(), R_OK));
    RemoveTree(pattern);
}

// A thread that watches the host in the background reads the one in use but never makes one, so that a
// test's host removed under it does not bring the default host into being. A host in memory is there.
TEST(WinhostState, AWatchersReadNeverMakesAHost) {
    char pattern[] = "/tmp/winhost-absent-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = std::string(pattern) + "/host";
    SetHostDir(dir);
    std::string computer;
    auto read = [&](const HostState& s) { computer = s.system.computer_name; };
    EXPECT_EQ(ERROR_NOT_READY, ReadExistingHost(read));
    EXPECT_EQ("", computer);
    EXPECT_NE(0, access(dir.c_str(), F_OK));
    ASSERT_EQ(ERROR_SUCCESS, EnsureHost());
    EXPECT_EQ(ERROR_SUCCESS, ReadExistingHost(read));
    EXPECT_EQ("VELBRIN-HOST01", computer);
    SetHostDir("");
    RemoveTree(pattern);
    {
        // While the MemoryHost lives, a read succeeds without any directory and sees the default
        // machine.
        MemoryHost memory;
        computer.clear();
        EXPECT_EQ(ERROR_SUCCESS, ReadExistingHost(read));
        EXPECT_EQ("VELBRIN-HOST01", computer);
    }
}

// Maps a drive-letter path to root/drives/<uppercase letter>/rest. Either slash is accepted,
// trailing separators are dropped, and "." and ".." are resolved. "" means refused, which covers
// ".." above the drive root, drive-relative, UNC, relative, POSIX and empty paths.
TEST(WinhostState, DrivePathsMapBelowTheHostDirectory) {
    struct Case {
        const char* windows;
        const char* mapped;  // "" when refused
    } cases[] = {
        {"E:\\oracle\\data", "/h/drives/E/oracle/data"},
        {"e:/oracle/data/", "/h/drives/E/oracle/data"},
        {"C:\\ProgramData\\velbrin-winagent/qov_win_agent",
         "/h/drives/C/ProgramData/velbrin-winagent/qov_win_agent"},
        {"D:", "/h/drives/D"},
        {"D:\\", "/h/drives/D"},
        {"D:\\a\\.\\b\\..\\c", "/h/drives/D/a/c"},
        {"D:\\..\\etc", ""},
        {"D:\\a\\..\\..\\etc", ""},
        {"D:data", ""},
        {"\\\\server\\share", ""},
        {"relative\\path", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.mapped, MapHostPath("/h", c.windows)) << c.windows;
    EXPECT_TRUE(IsHostPath("E:\\x"));
    // A host path needs a letter before the colon, so a digit is refused.
    EXPECT_FALSE(IsHostPath("1:\\x"));
}
