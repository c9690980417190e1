// Frames that Linux transmits on the TAP interface go to the adapter's send handler, in the
// interface's order, and none while the adapter's frame queue is full. Frames longer than the
// adapter's MTU allows (with a VLAN tag, when they carry one) are refused and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/qevhost/queue_gate.h"
#include "host/qevhost/tap_interface.h"
#include "platform/machine.h"

namespace qevhost {

class TapReader {
  public:
    // `gone` is told when the interface is detached under the reader (deleted, or moved to
    // another network namespace).
    TapReader(qev::Machine& machine, qev::AdapterId adapter, TapInterface& tap, QueueGate& gate,
              int adapter_mtu, std::function<void()> gone);
    ~TapReader();
    void Start();
    void Stop();
    uint64_t frames() const { return frames_.load(); }
    uint64_t oversized() const { return oversized_.load(); }

    // A frame written to the interface is taken in by Linux within the write, and what Linux
    // answers at once (an echo reply, a TCP acknowledgement) is already waiting here when the
    // write returns. The writing thread takes it, sparing the reader's wake-up on a quiet link;
    // if the reader is taking frames already, they are left to it.
    void TakeAnswers();
    // Before a write whose answers the writing thread takes itself: the reader is not woken for
    // them. TakeAnswers arms it again, and an arming that finds a frame waiting wakes it.
    void Disarm() { Arm(false); }

  private:
    void Loop();
    void Arm(bool on);
    template <typename Room>
    bool Take(Room room);
    size_t LargestFrame(const uint8_t* frame, size_t length) const;
    void Oversized(size_t length);

    qev::Machine& machine_;
    qev::AdapterId adapter_;
    TapInterface& tap_;
    QueueGate& gate_;
    const int adapter_mtu_;
    std::function<void()> gone_;
    std::thread thread_;
    int epoll_ = -1;
    std::atomic<bool> stopping_{false}, done_{false};
    std::atomic<uint64_t> frames_{0}, oversized_{0};
    std::mutex taking_;  // one thread takes frames from the interface at a time
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
    // One packet, reused: its buffer keeps its room from frame to frame.
    qev::PacketSpec spec_ = [] {
        qev::PacketSpec spec = qev::PacketSpec::Frame(qev::Bytes());
        spec.buffers[0].reserve(65536);
        return spec;
    }();
};

}  // namespace qevhost
