// ARP responder: answers the system's requests for the DHCP server and, in routed mode, for every
// address of the remote side, since nothing behind the adapter would.

#include <ndis.h>

#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

// The tests in their fixed order; the first that fails refuses the frame.
BOOLEAN IsRequestToAnswer(const Adapter* adapter, const UCHAR* frame, ULONG senderIp,
                          ULONG targetNet, ULONG targetMask) {
    if (LoadBe16(frame + kEtherTypeOffset) != kEtherTypeArp) {
        return FALSE;
    }
    if (memcmp(frame + kEtherSourceOffset, adapter->MacAddress, kMacLength) != 0) {
        return FALSE;
    }
    if (memcmp(frame + kArpSenderMacOffset, adapter->MacAddress, kMacLength) != 0) {
        return FALSE;
    }
    if (memcmp(frame + kEtherDestinationOffset, adapter->BroadcastMac, kMacLength) != 0) {
        return FALSE;
    }
    if (LoadBe16(frame + kArpOperationOffset) != kArpOperationRequest) {
        return FALSE;
    }
    if (LoadBe16(frame + kArpHardwareTypeOffset) != kArpHardwareEthernet) {
        return FALSE;
    }
    if (frame[kArpHardwareLengthOffset] != kArpHardwareLengthEthernet) {
        return FALSE;
    }
    if (LoadBe16(frame + kArpProtocolTypeOffset) != kEtherTypeIpv4) {
        return FALSE;
    }
    if (frame[kArpProtocolLengthOffset] != kArpProtocolLengthIpv4) {
        return FALSE;
    }
    if (LoadNet32(frame + kArpSenderIpOffset) != senderIp) {
        return FALSE;
    }
    ULONG target = LoadNet32(frame + kArpTargetIpOffset);
    // A gratuitous ARP (target = sender) announces the system's own address: never answered.
    return (target & targetMask) == targetNet && target != senderIp;
}

}  // namespace

BOOLEAN AnswerArpRequest(Adapter* adapter, const UCHAR* frame, ULONG senderIp, ULONG targetNet,
                         ULONG targetMask, const UCHAR replyMac[6]) {
    if (!IsRequestToAnswer(adapter, frame, senderIp, targetNet, targetMask)) {
        return FALSE;
    }
    ULONG target = LoadNet32(frame + kArpTargetIpOffset);

    UCHAR* reply = static_cast<UCHAR*>(AllocateTagged(kArpFrameLength, TRUE));
    if (reply == NULL) {
        // The request was ours all the same; the system will ask again.
        return TRUE;
    }
    memcpy(reply + kEtherDestinationOffset, adapter->MacAddress, kMacLength);
    memcpy(reply + kEtherSourceOffset, replyMac, kMacLength);
    StoreBe16(reply + kEtherTypeOffset, kEtherTypeArp);
    StoreBe16(reply + kArpHardwareTypeOffset, kArpHardwareEthernet);
    StoreBe16(reply + kArpProtocolTypeOffset, kEtherTypeIpv4);
    reply[kArpHardwareLengthOffset] = kArpHardwareLengthEthernet;
    reply[kArpProtocolLengthOffset] = kArpProtocolLengthIpv4;
    StoreBe16(reply + kArpOperationOffset, kArpOperationReply);
    memcpy(reply + kArpSenderMacOffset, replyMac, kMacLength);
    StoreNet32(reply + kArpSenderIpOffset, target);
    memcpy(reply + kArpTargetMacOffset, adapter->MacAddress, kMacLength);
    StoreNet32(reply + kArpTargetIpOffset, senderIp);

    InjectFrame(adapter, reply, kArpFrameLength);
    FreeTagged(reply, kArpFrameLength);
    return TRUE;
}
