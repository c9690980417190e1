// qevctl: the process side of a qev adapter, from a shell.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/qevctl/device.h"
#include "host/qevctl/options.h"
#include "host/qevctl/run.h"
#include "host/qevctl/status_fields.h"

using namespace qevhost;

namespace {

// Answers one query on a freshly opened control file and returns the exit status, 0 or 1.
// OpenDevice and Control have already printed the reason when they fail. An answer of the wrong
// length also gives 1, which keeps the fixed indexing and copies below within the bytes received.
int Query(const CtlCommand& command) {
    int fd = OpenDevice(command.path);
    if (fd < 0)
        return 1;
    std::vector<uint8_t> out;
    int rc = 0;
    if (command.verb == "mac") {
        if (Control(fd, QEV_CTL_GET_MAC_ADDRESS, nullptr, 0, 6, &out) && out.size() == 6) {
            std::printf("%02x:%02x:%02x:%02x:%02x:%02x\n", out[0], out[1], out[2], out[3], out[4],
                        out[5]);
        } else {
            rc = 1;
        }
    } else if (command.verb == "version") {
        if (Control(fd, QEV_CTL_GET_VERSION, nullptr, 0, 12, &out) && out.size() == 12) {
            uint32_t v[3];
            // Copied rather than cast, as a byte vector promises no alignment for uint32_t; the
            // numbers are taken in the host's byte order.
            std::memcpy(v, out.data(), 12);
            std::printf("%u.%u.%u\n", v[0], v[1], v[2]);
        } else {
            rc = 1;
        }
    } else if (command.verb == "mtu") {
        if (Control(fd, QEV_CTL_GET_MTU, nullptr, 0, 4, &out) && out.size() == 4) {
            uint32_t mtu;
            std::memcpy(&mtu, out.data(), 4);
            std::printf("%u\n", mtu);
        } else {
            rc = 1;
        }
    } else {
        // What is left is status: the parser lets no other verb through, and main sends run
        // elsewhere.
        std::string text = StatusText(fd);
        std::optional<StatusFields> fields;
        if (text.empty()) {
            rc = 1;
        } else if (command.status_form == StatusForm::Text) {
            // As the adapter gives it, byte for byte.
            std::printf("%s\n", text.c_str());
        } else if (!(fields = ParseStatusText(text))) {
            std::fprintf(stderr,
                         "qevctl: the status text is not in the form this qevctl knows: %s\n",
                         text.c_str());
            rc = 1;
        } else {
            // fields holds a value here, because the condition before assigned it and found it
            // set.
            std::fputs(command.status_form == StatusForm::Json ? StatusJson(*fields).c_str()
                                                               : ExplainStatus(*fields).c_str(),
                       stdout);
        }
    }
    close(fd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Keeps output line by line even into a pipe or file, where stdout would otherwise be fully
    // buffered. It must precede the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CtlCommand command;
    ParseResult parsed = ParseCtlCommand(argc, argv, &command);
    switch (parsed.what) {
        case Parsed::Help:
        case Parsed::Version:
            std::fputs(parsed.text.c_str(), stdout);
            return kExitOk;
        case Parsed::Bad:
            std::fprintf(stderr, "qevctl: %s\n%s(see qevctl --help)\n", parsed.text.c_str(),
                         CtlUsage());
            return kExitUsage;
        case Parsed::Run:
            break;
    }
    if (command.verb == "run") {
        // Set before the run starts, so that a failure of its very first control code already
        // carries the NT status.
        ShowNtStatus(command.run.verbose);
        return RunTunnel(command);
    }
    return Query(command);
}
