// The control file as qevctl uses it: open, control codes, settings.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/include/qev_control.h"
#include "host/qevctl/options.h"

namespace qevhost {

// A read buffer that takes any frame.
constexpr size_t kLargestFrame = QEV_FRAME_MAX;

// Opens the control file and checks that it is one; prints why not and returns -1.
int OpenDevice(const std::string& path);

// The device or its server is gone: ENODEV once qevhost closed it, ENOTCONN or ECONNABORTED
// when the mount went away under a waiting call.
inline bool ServerGone(int error) {
    return error == ENODEV || error == ENOTCONN || error == ECONNABORTED;
}

// Failures of control codes also give their NT status (qevctl run --verbose).
void ShowNtStatus(bool show);

// One control code. Returns false (with a message that says what failed, in words) when it
// fails.
bool Control(int fd, uint32_t code, const void* input, uint32_t input_length,
             uint32_t output_length, std::vector<uint8_t>* output, bool quiet_overflow = false);

// The status text, or "" (with a message) when it cannot be had.
std::string StatusText(int fd);

// Applies what `run` was asked for, the media state last; the media comes up unless
// --media down was given, since run is the process that carries the traffic.
bool ApplySettings(int fd, const RunOptions& options);

}  // namespace qevhost
