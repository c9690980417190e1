// qevctl run: the tunnel process of a shell.
#pragma once

#include "host/qevctl/options.h"

namespace qevhost {

// Holds the device open, applies the settings and moves frames until SIGINT, SIGTERM or
// SIGHUP; SIGUSR1 prints the status text. Returns the exit code.
int RunTunnel(const CtlCommand& command);

}  // namespace qevhost
