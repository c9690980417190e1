/*
 * Writes frames to a pcap file as Ethernet traffic. Open makes a pcap handle with no live
 * interface behind it and a dumper on top. Both Record overloads stamp a frame with the wall
 * clock, then write, flush and count it under one mutex, which frames() takes too. The second
 * overload is for packets that lack an Ethernet header and puts a given one in front, such as
 * BuildRoutedOutboundHeader makes.
 */
#include "host/frame_capture.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstring>
#include <vector>

namespace qevhost {

void BuildRoutedOutboundHeader(const uint8_t adapter_mac[6], uint8_t first_packet_byte,
                               uint8_t header[14]) {
    std::memcpy(header, adapter_mac, 6);
    // The destination is the adapter's own address with the third byte raised by one, so it
    // differs from the source; 0xFF wraps to 0x00.
    header[2] = uint8_t(header[2] + 1);
    std::memcpy(header + 6, adapter_mac, 6);
    // The top four bits hold the IP version: 0x60 gives 6 and EtherType 0x86DD, 0x45 gives 4 and
    // 0x0800. Anything but 6 is labelled IPv4.
    bool v6 = (first_packet_byte >> 4) == 6;
    header[12] = v6 ? 0x86 : 0x08;
    header[13] = v6 ? 0xDD : 0x00;
}

struct FrameCapture::Impl {
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;
    std::mutex mutex;
    uint64_t frames = 0;
    std::vector<uint8_t> scratch;
};

// Frames reach 65535 bytes; a routed packet gets 14 more in front.
constexpr int kSnapLength = 65535 + 14;

std::unique_ptr<FrameCapture> FrameCapture::Open(const std::string& path, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->dead = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (impl->dead == nullptr) {
        *error = "cannot start the capture: pcap_open_dead failed";
        return nullptr;
    }
    impl->dumper = pcap_dump_open(impl->dead, path.c_str());
    if (impl->dumper == nullptr) {
        *error = "cannot open the capture file " + path + ": " + pcap_geterr(impl->dead);
        // Closed only after the message is built, because pcap_geterr returns text kept inside the
        // handle.
        pcap_close(impl->dead);
        impl->dead = nullptr;
        return nullptr;
    }
    impl->scratch.reserve(kSnapLength);
    return std::unique_ptr<FrameCapture>(new FrameCapture(std::move(impl)));
}

FrameCapture::FrameCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrameCapture::~FrameCapture() {
    if (impl_->dumper)
        pcap_dump_close(impl_->dumper);
    if (impl_->dead)
        pcap_close(impl_->dead);
}

void FrameCapture::Record(const uint8_t* frame, size_t length) {
    pcap_pkthdr header{};
    gettimeofday(&header.ts, nullptr);
    // len keeps the real length while caplen is what gets stored: a 70000-byte frame is written
    // with len 70000 and caplen 65549.
    header.caplen = header.len = uint32_t(length);
    if (header.caplen > uint32_t(kSnapLength))
        header.caplen = kSnapLength;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    pcap_dump(reinterpret_cast<u_char*>(impl_->dumper), &header, frame);
    // Flushed per frame so that a capture is complete up to the last frame even if qevhost is
    // killed, and can be read while it runs.
    pcap_dump_flush(impl_->dumper);
    ++impl_->frames;
}

void FrameCapture::Record(const uint8_t header[14], const uint8_t* packet, size_t length) {
    // Taken before the packet is put together, since scratch is shared by all callers.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scratch.assign(header, header + 14);
    impl_->scratch.insert(impl_->scratch.end(), packet, packet + length);
    pcap_pkthdr h{};
    gettimeofday(&h.ts, nullptr);
    h.caplen = h.len = uint32_t(impl_->scratch.size());
    if (h.caplen > uint32_t(kSnapLength))
        h.caplen = kSnapLength;
    pcap_dump(reinterpret_cast<u_char*>(impl_->dumper), &h, impl_->scratch.data());
    pcap_dump_flush(impl_->dumper);
    ++impl_->frames;
}

uint64_t FrameCapture::frames() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->frames;
}

}  // namespace qevhost
