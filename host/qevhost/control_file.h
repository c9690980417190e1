// The adapter's control devices, served to every Linux process as files <dir>/{GUID}.qev
// through FUSE. Opens, reads, writes, control codes and closes become requests on the
// machine's control devices; a signal that interrupts a waiting read cancels it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/qevhost/queue_gate.h"

#include "platform/machine.h"

namespace qevhost {

class FrameCapture;

// Whether the calling thread serves a request of the server with more queued behind it: what it
// hands on then had better not hold it up.
bool RequestsBehind();

class ControlFileServer {
  public:
    // One file per control device of the machine that has a "\DosDevices\Global\" link.
    // adapter_mac is the adapter's address, used to give captured routed packets their header.
    // The gate, when given, learns of every frame a read takes and of every open and close.
    ControlFileServer(qev::Machine& machine, FrameCapture* capture, const uint8_t adapter_mac[6],
                      QueueGate* gate = nullptr);
    ~ControlFileServer();
    ControlFileServer(const ControlFileServer&) = delete;
    ControlFileServer& operator=(const ControlFileServer&) = delete;

    // Mounts dir (made if missing, and then removed again by Unmount). Refuses a folder that
    // holds a live mount, and clears the dead mount of a killed qevhost. SIGINT, SIGTERM and
    // SIGHUP end Run() from then on.
    bool Mount(const std::string& dir, std::string* error);
    // Called by the receiving thread before and after each write it serves itself, on a quiet
    // link (see Serve). Set before Run.
    void OnQuietWrite(std::function<void()> before, std::function<void()> done);
    // Serves requests (in the calling thread and threads of its own) until a signal ends it.
    void Run();
    // Closes every open handle (their waiting reads end) and refuses new opens.
    void CloseAll();
    // Unmounts the folder if the topmost mount on it is still ours.
    void Unmount();
    // The adapter's frame queue, through the open file; nullopt when no file is open.
    std::optional<QueueDepth> Depth();
    // The files served, as paths.
    std::vector<std::string> Paths() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qevhost
