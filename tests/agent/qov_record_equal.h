/*
 * Gives field-by-field equality for the message records, so round-trip tests can compare what was
 * written with what was read back using EXPECT_EQ. Each operator builds two tuples of references
 * with std::tie and compares them element by element. Only the fields named in both lists take
 * part. A field added to a record but left out of these lists is ignored by the comparison. The bl
 * operators sit in namespace bl, so argument-dependent lookup finds them wherever bl records are
 * compared, including inside the std::tie tuples.
 */
#pragma once
// Field-by-field equality of the message records, for round-trip tests.
#include <tuple>

#include "agent/messages/qov_message.h"

inline bool operator==(const QovNetInfo& a, const QovNetInfo& b) {
    // Both tie lists must name the same fields in the same order, or unlike fields get compared
    // against each other.
    return std::tie(a.mac, a.ip, a.mask, a.gateway, a.expected_status, a.cur_status, a.abnormal) ==
           std::tie(b.mac, b.ip, b.mask, b.gateway, b.expected_status, b.cur_status, b.abnormal);
}
inline bool operator==(const QovSubServiceInfo& a, const QovSubServiceInfo& b) {
    return std::tie(a.sub_service_name, a.expected_status, a.cur_status, a.abnormal, a.priority) ==
           std::tie(b.sub_service_name, b.expected_status, b.cur_status, b.abnormal, b.priority);
}
inline bool operator==(const QovServiceInfo& a, const QovServiceInfo& b) {
    return std::tie(a.servicename, a.is_selfdefine, a.script, a.priority, a.subservice) ==
           std::tie(b.servicename, b.is_selfdefine, b.script, b.priority, b.subservice);
}
inline bool operator==(const QovVolumeInfo& a, const QovVolumeInfo& b) {
    // The volume and storage records spell the status field current_status, while the others use
    // cur_status; the lists follow each record as declared.
    return std::tie(a.vol_id, a.offset, a.vol_name, a.access_path_list, a.expected_status, a.current_status,
                    a.abnormal) == std::tie(b.vol_id, b.offset, b.vol_name, b.access_path_list,
                                            b.expected_status, b.current_status, b.abnormal);
}
inline bool operator==(const QovStorageInfo& a, const QovStorageInfo& b) {
    // The reserved field is compared too, so a round trip must carry it unchanged.
    return std::tie(a.reserved, a.serial_id, a.disk_name, a.expected_status, a.current_status, a.abnormal,
                    a.mirror_flag, a.is_mirror_iscsi, a.vol_list) ==
           std::tie(b.reserved, b.serial_id, b.disk_name, b.expected_status, b.current_status, b.abnormal,
                    b.mirror_flag, b.is_mirror_iscsi, b.vol_list);
}
inline bool operator==(const QovIScsiTgtInfo& a, const QovIScsiTgtInfo& b) {
    return std::tie(a.iqn, a.ip_addr, a.socket, a.expected_status, a.cur_status) ==
           std::tie(b.iqn, b.ip_addr, b.socket, b.expected_status, b.cur_status);
}
inline bool operator==(const QovTaskNetFsClientInfo& a, const QovTaskNetFsClientInfo& b) {
    return std::tie(a.share_nfs_path, a.share_samba_path, a.net_fs_type, a.host_ip, a.mount_point_list,
                    a.expected_status, a.cur_status) == std::tie(b.share_nfs_path, b.share_samba_path,
                                                                 b.net_fs_type, b.host_ip, b.mount_point_list,
                                                                 b.expected_status, b.cur_status);
}
inline bool operator==(const QovTaskClientInfo& a, const QovTaskClientInfo& b) {
    return std::tie(a.uuid, a.mac, a.order, a.is_master, a.reserved_state, a.mirror_flag) ==
           std::tie(b.uuid, b.mac, b.order, b.is_master, b.reserved_state, b.mirror_flag);
}
namespace bl {
// Kept inside namespace bl, next to the bl types, so that lookup from std::tie's tuple comparison
// finds it.
inline bool operator==(const BlSubServiceInfo& a, const BlSubServiceInfo& b) {
    return std::tie(a.name, a.display_name, a.status, a.data_volume) ==
           std::tie(b.name, b.display_name, b.status, b.data_volume);
}
inline bool operator==(const BlServiceInfo& a, const BlServiceInfo& b) {
    return std::tie(a.name, a.subservice) == std::tie(b.name, b.subservice);
}
}  // namespace bl

// A message whose received text is what `writer` rendered: the reader side of a round trip.
inline QovMessage Received(QovMessage& writer) {
    // A fresh reader holds only the text given to it, so the test sees just what survives
    // rendering and parsing.
    QovMessage reader;
    // The writer must already hold every field the test checks, because its rendered text is read
    // here exactly once.
    reader.setMessage(writer.getWriteMessage());
    return reader;
}

// Code page 936 bytes of a Chinese service name; the last character's second byte is 0x5C ("\").
constexpr const char* kGbkName = "\xCA\xFD\xBE\xDD\xBF\xE2\xD5\x5C";
