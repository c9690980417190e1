/*
 * Writes Ethernet frames to a pcap file through libpcap in two stages: Prepare checks the path and
 * builds the object without touching the disk, and Begin later creates the file and opens the
 * dumper. Until the dumper is set, both Record overloads drop their frame silently and uncounted,
 * so producers may run before Begin. One mutex guards the dumper, the scratch buffer and the frame
 * count, so that records from several threads land whole, one after the other.
 */
#include "host/qevhost/frame_capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/qevhost/control_mount.h"

namespace qevhost {

void BuildRoutedOutboundHeader(const uint8_t adapter_mac[6], uint8_t first_packet_byte,
                               uint8_t header[14]) {
    std::memcpy(header, adapter_mac, 6);
    // The cast wraps within the byte: 02:00:FF:01:02:03 becomes 02:00:00:01:02:03, with bytes 0
    // and 1 left alone.
    header[2] = uint8_t(header[2] + 1);
    std::memcpy(header + 6, adapter_mac, 6);
    // The high nibble of an IP packet's first byte is its version: 0x60 gives 6 and type 86 DD,
    // 0x45 gives 4 and type 08 00. Whatever is not 6 is labelled IPv4.
    bool v6 = (first_packet_byte >> 4) == 6;
    header[12] = v6 ? 0x86 : 0x08;
    header[13] = v6 ? 0xDD : 0x00;
}

struct FrameCapture::Impl {
    std::string path;
    bool overwrite = false;
    // A pcap handle without a device, which supplies the link type and snap length for the file's
    // header and holds libpcap's error text.
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;  // null until Begin
    std::mutex mutex;
    uint64_t frames = 0;
    // Joins a header and its packet into one block for pcap_dump. It is reused from call to call,
    // so it may be touched only under the mutex.
    std::vector<uint8_t> scratch;
};

// Frames reach 65535 bytes; a routed packet gets 14 more in front.
constexpr int kSnapLength = 65535 + 14;

std::unique_ptr<FrameCapture> FrameCapture::Prepare(const std::string& path, bool overwrite,
                                                    const std::string& control_folder,
                                                    std::string* error) {
    const std::string prefix = "cannot capture to " + path + ": ";
    const std::string absolute = MountTablePath(path);
    const std::string folder = MountTablePath(control_folder);
    // A prefix test on the resolved paths. The added slash keeps a sibling out of it: with the
    // folder /run/a, the file /run/a/x is refused but /run/ab/x is not.
    if (absolute.rfind(folder + "/", 0) == 0) {
        *error = prefix + "it is inside the control folder " + control_folder +
                 ", which qevhost mounts over";
        return nullptr;
    }
    struct stat st;
    // A path that stat cannot look up counts as not there yet; the check of its parent below then
    // gives the reason if the folder is missing or closed to us.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = prefix + "it is a folder";
            return nullptr;
        }
        if (!overwrite) {
            *error = prefix + "the file exists (give --capture-overwrite to replace it)";
            return nullptr;
        }
    }
    // The slash stays in the parent, so that /x.pcap yields "/" and not an empty path, which
    // access would refuse.
    const size_t slash = absolute.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : absolute.substr(0, slash + 1);
    if (access(parent.c_str(), W_OK) != 0) {
        *error = prefix + parent + ": " + std::strerror(errno);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->overwrite = overwrite;
    impl->dead = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (impl->dead == nullptr) {
        *error = "cannot start the capture: pcap_open_dead failed";
        return nullptr;
    }
    // Room for the largest routed packet with its header, so that joining them seldom has to
    // allocate while the mutex is held.
    impl->scratch.reserve(kSnapLength);
    return std::unique_ptr<FrameCapture>(new FrameCapture(std::move(impl)));
}

bool FrameCapture::Begin(std::string* error) {
    const std::string prefix = "cannot capture to " + impl_->path + ": ";
    // O_EXCL repeats Prepare's check atomically: a file that appeared since then makes the open
    // fail with EEXIST instead of being overwritten.
    int fd = open(impl_->path.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | (impl_->overwrite ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0) {
        *error = prefix + std::strerror(errno);
        return false;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        *error = prefix + std::strerror(errno);
        // A failed fdopen leaves the descriptor with the caller, so it is closed here, and the
        // file just made is removed again.
        close(fd);
        unlink(impl_->path.c_str());
        return false;
    }
    // Other threads may already be calling Record, which reads the dumper under this same lock.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dumper = pcap_dump_fopen(impl_->dead, file);
    if (impl_->dumper == nullptr) {
        *error = prefix + pcap_geterr(impl_->dead);
        fclose(file);
        unlink(impl_->path.c_str());
        return false;
    }
    return true;
}

FrameCapture::FrameCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrameCapture::~FrameCapture() {
    // The dumper goes first: closing it writes out what stdio still buffers and closes the file.
    // It is null when Begin was not called or failed.
    if (impl_->dumper)
        pcap_dump_close(impl_->dumper);
    if (impl_->dead)
        pcap_close(impl_->dead);
}

void FrameCapture::Record(const uint8_t* frame, size_t length) {
    pcap_pkthdr header{};
    gettimeofday(&header.ts, nullptr);
    // The record keeps the true length in len while caplen is cut to what is stored: a frame of
    // 70000 bytes is written as 65549 captured of 70000.
    header.caplen = header.len = uint32_t(length);
    if (header.caplen > uint32_t(kSnapLength))
        header.caplen = kSnapLength;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->dumper == nullptr)
        return;
    pcap_dump(reinterpret_cast<u_char*>(impl_->dumper), &header, frame);
    // Flushed per frame so that a capture is complete up to the last frame even if qevhost is
    // killed, and can be read while it runs.
    pcap_dump_flush(impl_->dumper);
    ++impl_->frames;
}

void FrameCapture::Record(const uint8_t header[14], const uint8_t* packet, size_t length) {
    // Taken before the join, since the scratch buffer is shared by the callers.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->dumper == nullptr)
        return;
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
