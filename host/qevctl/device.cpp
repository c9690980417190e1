/*
 * Sends control codes to a qev control file and puts their failures into words on stderr.
 * OpenDevice yields the descriptor the other calls take, and the caller closes it. Control carries
 * one code through one ioctl; StatusText and ApplySettings are built on it, while OpenDevice
 * issues its own probing ioctl so that it can judge the errno itself. The flag set by ShowNtStatus
 * is shared by the whole process and read when Control reports a failure.
 */
#include "host/qevctl/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace qevhost {
namespace {

bool show_nt_status = false;

// A control code as a failure names it: its name (with the NT status) and what it does
// ("cannot <task>").
struct CodeWords {
    uint32_t code;
    const char* name;
    const char* task;
};

constexpr CodeWords kCodeWords[] = {
    {QEV_CTL_GET_MAC_ADDRESS, "CtlGetMacAddress", "read the adapter's MAC address"},
    {QEV_CTL_GET_VERSION, "CtlGetVersion", "read the driver's version"},
    {QEV_CTL_GET_MTU, "CtlGetMtu", "read the adapter's MTU"},
    {QEV_CTL_GET_STATUS_TEXT, "CtlGetStatusText", "read the status text"},
    {QEV_CTL_SET_POINT_TO_POINT, "CtlSetPointToPoint", "set the point-to-point addresses"},
    {QEV_CTL_SET_MEDIA_STATE, "CtlSetMediaState", "set the media state"},
    {QEV_CTL_SET_DHCP_SERVER, "CtlSetDhcpServer", "set up the DHCP server"},
    {QEV_CTL_SET_DHCP_OPTIONS, "CtlSetDhcpOptions", "set the DHCP options"},
    {QEV_CTL_SET_SUBNET, "CtlSetSubnet", "set the remote subnet"},
};

// An unlisted code still gets usable words: its failure reads "cannot carry out the control code".
CodeWords WordsOf(uint32_t code) {
    for (const CodeWords& words : kCodeWords) {
        if (words.code == code)
            return words;
    }
    return {code, "control code", "carry out the control code"};
}

// Why the adapter refuses a setting whose input is well formed.
const char* RefusalReason(uint32_t code) {
    switch (code) {
        case QEV_CTL_SET_SUBNET:
            return "the adapter refused it: the remote network has bits outside its mask";
        // Nothing but the code is known here, so the text has to name both causes.
        case QEV_CTL_SET_DHCP_OPTIONS:
            return "the adapter refused them: the DHCP server is off, or they exceed 256 bytes";
        default:
            return "the adapter refused it";
    }
}

}  // namespace

// The answer is copied to *output before the error is judged, so it is filled on failure too;
// output may be null when no answer is wanted. Both lengths must fit the request's own input and
// output arrays.
bool Control(int fd, uint32_t code, const void* input, uint32_t input_length,
             uint32_t output_length, std::vector<uint8_t>* output, bool quiet_overflow) {
    auto request = std::make_unique<qev_control_request>();
    std::memset(request.get(), 0, sizeof(*request));
    request->code = code;
    request->input_length = input_length;
    // Queries pass a null input with length 0, and memcpy must not get a null pointer even for no
    // bytes.
    if (input_length)
        std::memcpy(request->input, input, input_length);
    request->output_length = output_length;
    int rc = ioctl(fd, QEV_IOCTL_CONTROL, request.get());
    // Saved at once, since the calls below may change errno.
    int error = rc < 0 ? errno : 0;
    if (output) {
        // Capped by the room asked for: with 512 asked and 600 reported, 512 bytes are taken.
        size_t n = std::min<uint64_t>(request->information, output_length);
        output->assign(request->output, request->output + n);
    }
    // With quiet_overflow an answer too long for the room counts as success, and the caller keeps
    // the part that was copied.
    if (error != 0 && !(quiet_overflow && error == EMSGSIZE)) {
        // EINVAL alone can have other sources; the adapter's reason is given when its own status
        // says invalid parameter as well.
        std::string why = error == EINVAL && request->status == QEV_STATUS_INVALID_PARAMETER
                              ? RefusalReason(code)
                              : std::strerror(error);
        if (ServerGone(error))
            why = "the control file went away (qevhost stopped)";
        std::fprintf(stderr, "qevctl: cannot %s: %s\n", WordsOf(code).task, why.c_str());
        if (show_nt_status) {
            std::fprintf(stderr, "qevctl: %s: status 0x%08X (%s)\n", WordsOf(code).name,
                         unsigned(request->status), std::strerror(error));
        }
        return false;
    }
    return true;
}

// Asks for 512 bytes and accepts a longer text cut to that. The result ends before the first NUL,
// or is the whole answer when there is none.
std::string StatusText(int fd) {
    std::vector<uint8_t> out;
    if (!Control(fd, QEV_CTL_GET_STATUS_TEXT, nullptr, 0, 512, &out, true))
        return "";
    std::string text(out.begin(), out.end());
    return text.substr(0, text.find('\0'));
}

void ShowNtStatus(bool show) {
    show_nt_status = show;
}

int OpenDevice(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY) {
            std::fprintf(stderr,
                         "qevctl: %s: the device is already open (%s): one process at a time "
                         "holds it; a running \"qevctl run\" prints the status text on SIGUSR1\n",
                         path.c_str(), std::strerror(e));
        } else if (e == EACCES || e == EPERM) {
            std::fprintf(stderr,
                         "qevctl: %s: %s: only root may open it, unless qevhost was started "
                         "with --allow-non-admin\n",
                         path.c_str(), std::strerror(e));
        } else if (e == ENOENT) {
            std::fprintf(stderr,
                         "qevctl: %s: %s (a running qevhost serves its control file as "
                         "/run/qev/TAP/{GUID}.qev, or in its --dir)\n",
                         path.c_str(), std::strerror(e));
        } else {
            std::fprintf(stderr, "qevctl: %s: %s\n", path.c_str(), std::strerror(e));
        }
        return -1;
    }
    // Any file opens; only a control file answers the control code.
    auto request = std::make_unique<qev_control_request>();
    std::memset(request.get(), 0, sizeof(*request));
    request->code = QEV_CTL_GET_VERSION;
    request->output_length = 12;
    // These two errors mean that the file does not know the ioctl. On any other failure the
    // descriptor is still returned, and the next control code reports what is wrong.
    if (ioctl(fd, QEV_IOCTL_CONTROL, request.get()) < 0 && (errno == ENOTTY || errno == ENOSYS)) {
        std::fprintf(stderr,
                     "qevctl: %s is not a qev control file (qevhost serves them as "
                     "<dir>/{GUID}.qev)\n",
                     path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Stops at the first setting that fails; those already sent are not taken back here. An option
// that was not given sends nothing, except the media state, which is sent in any case.
bool ApplySettings(int fd, const RunOptions& r) {
    if (r.point_to_point) {
        uint8_t in[8];
        std::memcpy(in, (*r.point_to_point)[0].data(), 4);
        std::memcpy(in + 4, (*r.point_to_point)[1].data(), 4);
        if (!Control(fd, QEV_CTL_SET_POINT_TO_POINT, in, 8, 0, nullptr))
            return false;
    }
    if (r.subnet) {
        uint8_t in[12];
        for (int i = 0; i < 3; ++i)
            std::memcpy(in + 4 * i, (*r.subnet)[i].data(), 4);
        if (!Control(fd, QEV_CTL_SET_SUBNET, in, 12, 0, nullptr))
            return false;
    }
    if (r.dhcp) {
        uint8_t in[16];
        std::memcpy(in, r.dhcp->client.data(), 4);
        std::memcpy(in + 4, r.dhcp->netmask.data(), 4);
        std::memcpy(in + 8, r.dhcp->server.data(), 4);
        uint32_t lease = r.dhcp->lease_seconds;  // little-endian, as the adapter reads it
        // The lowest byte goes first whatever the host's byte order: 3600 is 0x0E10 and becomes 10
        // 0E 00 00.
        for (int i = 0; i < 4; ++i)
            in[12 + i] = uint8_t(lease >> (8 * i));
        if (!Control(fd, QEV_CTL_SET_DHCP_SERVER, in, 16, 0, nullptr))
            return false;
        // Sent after the server is set up, because the adapter refuses options while its DHCP
        // server is off.
        if (!r.dhcp_options.empty() && !Control(fd, QEV_CTL_SET_DHCP_OPTIONS, r.dhcp_options.data(),
                                                uint32_t(r.dhcp_options.size()), 0, nullptr)) {
            return false;
        }
    }
    // Media last, so that the operating system finds everything in place when the link
    // comes up.
    {
        uint8_t in[4] = {uint8_t(r.media_up.value_or(true) ? 1 : 0), 0, 0, 0};
        if (!Control(fd, QEV_CTL_SET_MEDIA_STATE, in, 4, 0, nullptr))
            return false;
    }
    return true;
}

}  // namespace qevhost
