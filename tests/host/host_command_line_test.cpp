// The programs' command lines as a user types them: each bad line refused with its reason and the
// exit code for a bad command line, before anything is made; --version, --help and the manual
// pages. These run the binaries and need no root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "host/common/command_line.h"
#include "tests/host/host_harness.h"

namespace qevtest {
namespace {

// Runs the qevhost and qevctl binaries as child processes and compares their exit codes and
// printed text with what a user should see. The refusal test walks a table of rows: RunProgram
// starts one row's command, waits for it and hands back its merged output, and Shown puts the
// command line into the failure message. The second test goes through the shell with Sh and looks
// for one list of option names per program in both --help and the rendered manual page. A new
// option is covered there only once its name joins that list.
struct Line {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    const char* says;
};

// Starts the program directly, without a shell, so an argument such as {x} or one with spaces
// reaches it unchanged. The result is its exit code, or -1 when it times out or dies from a
// signal; -1 matches no code the table expects, so both cases fail the row.
int RunProgram(const char* program, const std::vector<std::string>& args, const std::string& log,
               std::string* output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, log);
    int status = 0;
    // Wait gives up after its default 30 seconds. The early return leaves *output as it was, and
    // the destructor of p then kills the program, so a command line that is wrongly accepted
    // cannot leave a host running.
    if (!p.Wait(&status)) {
        ADD_FAILURE() << program << " did not end";
        return -1;
    }
    *output = p.Log();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins program and arguments with single spaces for failure messages only. It does no quoting, so
// the text is not meant to be pasted into a shell or run.
std::string Shown(const Line& line) {
    std::string text = line.program;
    for (const auto& a : line.args)
        text += " " + a;
    return text;
}

TEST(CommandLine, EachBadLineIsRefusedWithItsReason) {
    const char* host = QEVHOST_BINARY;
    const char* ctl = QEVCTL_BINARY;
    const int usage = qevhost::kExitUsage;
    const std::string dhcp = "10.0.0.2,255.255.255.0,10.0.0.1,60";
    // The last field is searched for as a substring of the output, so a row may give only the part
    // of the message it cares about, as "--mtu: 99999999999 is outside the range 576 to" does.
    const Line lines[] = {
        // qevhost: numbers against their ranges, each option once, flags without values.
        {host, {"--mtu", "0"}, usage, "qevhost: --mtu: 0 is outside the range 576 to 2147483647"},
        {host, {"--mtu", "-1"}, usage, "--mtu: -1 is outside the range 576 to 2147483647"},
        {host, {"--mtu=99999999999"}, usage, "--mtu: 99999999999 is outside the range 576 to"},
        {host, {"--mtu", "1500", "--mtu", "9000"}, usage, "option --mtu was given more than once"},
        {host, {"--processors=100"}, usage, "--processors: 100 is outside the range 1 to 64"},
        {host, {"--allow-non-admin=1"}, usage, "option --allow-non-admin takes no value"},
        {host, {"--tap"}, usage, "option --tap needs a value"},
        {host, {"--name", "{x}"}, usage, "give a braced GUID"},
        {host, {"--capture-overwrite"}, usage, "--capture-overwrite requires --capture"},
        {host, {"--frobnicate"}, usage, "unknown argument --frobnicate (see qevhost --help)"},
        // qevctl: the words the wrong way round get the usage line.
        {ctl,
         {"status", "/run/qev/x.qev"},
         usage,
         "qevctl: the control file comes first: qevctl PATH status\n"
         "Usage: qevctl PATH mac|version|mtu|status [--explain|--json]\n"},
        {ctl, {"/run/qev/x.qev"}, usage, "Usage: qevctl PATH"},
        {ctl,
         {"/run/qev/x.qev", "run", "--dhcp", "10.0.0.2,255.0.255.0,10.0.0.1,60"},
         usage,
         "the mask 255.0.255.0 is not a run of ones followed by zeros"},
        {ctl,
         {"/run/qev/x.qev", "run", "--dhcp", "10.0.0.2,255.255.255.0,10.9.0.1,60"},
         usage,
         "the server 10.9.0.1 is outside the client's subnet 10.0.0.0/24"},
        {ctl,
         {"/run/qev/x.qev", "run", "--dhcp=10.0.0.2,255.255.255.0,10.0.0.1,0"},
         usage,
         "a LEASE of 1 to 4294967295 seconds"},
        {ctl,
         {"/run/qev/x.qev", "run", "--dhcp", dhcp, "--dhcp-option", "53:01"},
         usage,
         "option 53 (DHCP message type) is the server's own"},
        {ctl,
         {"/run/qev/x.qev", "run", "--dhcp", dhcp, "--dhcp-router", "10.0.0.1", "--dhcp-router",
          "10.0.0.9"},
         usage,
         "option --dhcp-router was given more than once"},
        {ctl, {"/run/qev/x.qev", "run", "--udp-peer", "10.0.0.1:0"}, usage, "a port of 1 to 65535"},
        {ctl,
         {"/run/qev/x.qev", "run", "--subnet", "10.0.0.2,10.1.0.1,255.255.255.0"},
         usage,
         "the network 10.1.0.1 has host bits set for the mask 255.255.255.0"},
        // Not a bad line: the file is missing, and that is said.
        {ctl,
         {"/nonexistent-qev/x.qev", "status"},
         qevhost::kExitFailure,
         "qevctl: /nonexistent-qev/x.qev: No such file or directory"},
    };
    int i = 0;
    for (const Line& line : lines) {
        std::string output;
        // The process id keeps two runs of this binary apart, and the index gives each row its own
        // log, so a failed row's output is not overwritten by the next.
        int code = RunProgram(
            line.program, line.args,
            TempPath("cmdline-" + std::to_string(getpid()) + "-" + std::to_string(i++)), &output);
        EXPECT_EQ(code, line.exit_code) << Shown(line) << "\n" << output;
        EXPECT_NE(output.find(line.says), std::string::npos) << Shown(line) << "\n" << output;
        // Nothing but the refusal: nothing was started.
        EXPECT_EQ(output.find("adapter {"), std::string::npos) << output;
    }
    // The star is expanded by the shell that Sh starts, so one command removes the logs of all
    // rows of this process.
    Sh("rm -f " + TempPath("cmdline-" + std::to_string(getpid()) + "-*"));
}

TEST(CommandLine, VersionHelpAndManualPagesNameEveryOption) {
    const std::string version = std::string(" (qev) ") + qevhost::ProgramVersion();
    std::string out;
    EXPECT_EQ(Sh(std::string(QEVHOST_BINARY) + " --version", &out), 0);
    EXPECT_EQ(out, "qevhost" + version + "\n");
    EXPECT_EQ(Sh(std::string(QEVCTL_BINARY) + " --version", &out), 0);
    EXPECT_EQ(out, "qevctl" + version + "\n");

    // GTEST_SKIP returns from the test, so without man the --help checks below are left out too;
    // the version checks above have already run by then.
    if (Sh("command -v man") != 0)
        GTEST_SKIP() << "needs man to render the manual pages";
    struct Page {
        const char* program;
        std::vector<std::string> names;
    } pages[] = {
        {QEVHOST_BINARY,
         {"--name", "--tap", "--dir", "--mtu", "--mac", "--media-always-connected",
          "--allow-non-admin", "--processors", "--capture", "--capture-overwrite", "--driver",
          "--verbose", "--version", "--help"}},
        {QEVCTL_BINARY,
         {"--explain", "--json", "--media", "--dhcp", "--dhcp-router", "--dhcp-dns",
          "--dhcp-option", "--p2p", "--subnet", "--udp-listen", "--udp-peer", "--reflect",
          "--verbose", "--version", "--help"}},
    };
    for (const Page& page : pages) {
        // Takes the file name from the binary's path. With no slash rfind gives npos, and npos + 1
        // wraps to 0, so the whole string is kept.
        const std::string name =
            std::string(page.program).substr(std::string(page.program).rfind('/') + 1);
        // The page is opened by its path, so the manual need not be installed. The wide MANWIDTH
        // used below keeps long phrases on one line, where a plain substring search can find them.
        const std::string path = std::string(QEV_MAN_DIR) + "/man8/" + name + ".8";
        std::string help, text;
        ASSERT_EQ(Sh(std::string(page.program) + " --help", &help), 0);
        // Rendered as a user reads it, without hyphenation or adjustment in the way.
        ASSERT_EQ(Sh("MANWIDTH=200 man --nh --nj -l " + path, &text), 0) << text;
        for (const std::string& option : page.names) {
            EXPECT_NE(help.find(option), std::string::npos) << name << " --help: " << option;
            EXPECT_NE(text.find(option), std::string::npos) << name << "(8): " << option << "\n"
                                                            << text;
        }
        for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "Exit status:", "OPTIONS",
                                 "FILES", "EXAMPLES", "SEE ALSO", "/run/qev/TAP/{GUID}.qev"}) {
            EXPECT_NE(text.find(part), std::string::npos) << name << "(8): " << part << "\n"
                                                          << text;
        }
        // A bare search for "0" would match almost any number on the page. Seven spaces before the
        // digit and six after it tie the match to the rendered list of exit codes, so a change of
        // indentation in the page breaks this check.
        for (const char* code : {"0", "1", "2"}) {
            EXPECT_NE(text.find(std::string("       ") + code + "      "), std::string::npos)
                << name << "(8) names exit code " << code << "\n"
                << text;
        }
    }
}

}  // namespace
}  // namespace qevtest
