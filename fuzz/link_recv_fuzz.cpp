// Arbitrary bytes as a link's received stream: every header, length, flag and body must end in a packet, a
// consumed heartbeat or a dropped link, never in a crash, an over-long read or an unbounded allocation.
// The first byte chooses whether the link decrypts flagged bodies; each packet read goes on as the client
// thread takes it: magic check, event record and the handler's view of it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "basic/bl_aes.h"
#include "link/bf_client_task.h"
#include "link/bf_packet.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool key_ready = [] {
        bl::BlAesSetDefaultKeyText("00112233445566778899aabbccddeeff");
        bl::BlAesInitDefaultKey();
        return true;
    }();
    (void)key_ready;
    if (size == 0) {
        return 0;
    }
    const bool decrypt = (data[0] & 1) != 0;
    size_t at = 1;
    const fw::BfReadExact read = [&](void* buffer, int length) {
        Check(length > 0 && length <= fw::kBfMaxBodyLength);
        if (size - at < static_cast<size_t>(length)) {
            at = size;
            return -1;
        }
        std::memcpy(buffer, data + at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        return 0;
    };
    for (;;) {
        void* packet = nullptr;
        fw::BfPacketHeader header{};
        const fw::BfRecvResult result = fw::BfRecvPacket(read, decrypt, &packet, &header);
        if (result == fw::kBfRecvEmpty) {
            Check(packet == nullptr && header.GetLength() <= 0);
            continue;
        }
        if (result != fw::kBfRecvPacket) {
            Check(packet == nullptr);
            return 0;  // the link would be dropped here
        }
        const int length = fw::BfPacketLength(packet);
        Check(length > 0 && length <= fw::kBfMaxBodyLength && length == header.GetLength());
        if (fw::BfPacketMagic(packet) == fw::kBfPacketMagic) {
            fw::BfSockEvent* event = fw::BfSockEvent::Alloc(fw::kBfEventData, fw::BfPacketBody(packet),
                                                            length, 0, fw::BfPacketId(packet));
            Check(event != nullptr);
            fw::BfClientTask task;
            Check(task.SetSockEvent(event));
            Check(task.GetDataLen() == length);
            Check(task.GetPacketId() == header.packet_id);
            Check(std::memcmp(task.GetData(), fw::BfPacketBody(packet), static_cast<size_t>(length)) == 0);
            Check(static_cast<const unsigned char*>(task.GetData())[length] == 0);
            (void)task.GetErrorCode();
        }
        fw::BfPacketFree(packet);
    }
}
