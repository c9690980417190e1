// A pcap file (Ethernet link type) of the frames that cross the control device and of the
// frames the driver injects. Bare IP packets of routed mode are written behind the Ethernet
// header the adapter uses for them, so that a reader sees whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qevhost {

// The header of a packet that the adapter delivered without its Ethernet header: from the
// adapter to the remote side (the adapter's MAC with byte 2 plus 1, no carry), the type by the
// packet's version nibble.
void BuildRoutedOutboundHeader(const uint8_t adapter_mac[6], uint8_t first_packet_byte,
                               uint8_t header[14]);

class FrameCapture {
  public:
    // Checks a capture file before anything is made, and makes nothing: a file that exists is
    // refused unless it may be replaced, and so is one inside the control folder (mounted over
    // while qevhost runs, it would block the next start), or one its folder cannot take. Frames
    // are recorded once Begin has made the file, so that a start that fails leaves nothing.
    static std::unique_ptr<FrameCapture> Prepare(const std::string& path, bool overwrite,
                                                 const std::string& control_folder,
                                                 std::string* error);
    bool Begin(std::string* error);
    ~FrameCapture();
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;

    // A whole Ethernet frame. Safe from any thread.
    void Record(const uint8_t* frame, size_t length);
    // A packet behind a 14-byte header.
    void Record(const uint8_t header[14], const uint8_t* packet, size_t length);
    uint64_t frames() const;

  private:
    struct Impl;
    explicit FrameCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qevhost
