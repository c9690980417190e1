// Follows qevhost's TAP interface over rtnetlink: a change of its MTU, made by hand with
// "ip link set ... mtu", and its deletion (or its move to another network namespace), each as it
// happens.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qevhost {

class InterfaceWatch {
  public:
    struct Events {
        std::function<void(int mtu)> mtu_changed;
        std::function<void()> gone;  // at most once
    };

    // Watches the interface of that name in the caller's network namespace, from a thread of
    // its own; the MTU it has now is the one changes are told against. Nothing on failure, with
    // *error.
    static std::unique_ptr<InterfaceWatch> Start(const std::string& name, int mtu, Events events,
                                                 std::string* error);
    ~InterfaceWatch();  // stops the thread; no event comes after it
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  private:
    struct Impl;
    explicit InterfaceWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qevhost
