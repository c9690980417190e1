// The Linux TAP interface that stands for the adapter in the host's network stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace qevhost {

// The largest MTU a TAP interface takes: its frames, with the 14-byte header, stay within
// 65535 bytes, which is also the largest frame the adapter's send handler accepts.
constexpr int kTapMaximumMtu = 65535 - 14;

class TapInterface {
  public:
    // Creates a new, non-persistent TAP interface (IFF_TAP | IFF_NO_PI) in the caller's network
    // namespace. It disappears when the object goes away. On failure *error says why.
    static std::unique_ptr<TapInterface> Create(const std::string& name, std::string* error);
    ~TapInterface();
    TapInterface(const TapInterface&) = delete;
    TapInterface& operator=(const TapInterface&) = delete;

    bool SetMacAddress(const uint8_t mac[6], std::string* error);
    bool SetMtu(int mtu, std::string* error);
    bool SetCarrier(bool on, std::string* error);

    // One frame in each call.
    ssize_t Write(const uint8_t* frame, size_t length);
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

  private:
    TapInterface(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
};

}  // namespace qevhost
