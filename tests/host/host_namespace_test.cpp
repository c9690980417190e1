// qevhost and qevctl against the Linux network stack and real clients, each test in network
// namespaces of its own. Every address used lives inside those namespaces.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/include/qev_control.h"
#include "platform/src/image/image_call.h"
#include "tests/host/host_fixture.h"

namespace qevtest {
namespace {

// ----- Start-up and its refusals

TEST_F(HostTest, BadInputIsRefusedWithTheReason) {
    // Nothing may be left in this namespace when a case ends: the same interface name qt plus the
    // tag serves nearly all the cases, and the last check in the loop looks for it.
    Namespace& ns = NewNamespace();
    std::string file = TempPath("not-a-folder-" + tag_);
    { std::ofstream(file) << "x"; }
    std::string dir = TempPath("dir-bad-" + tag_);
    // The case's own --tap or --dir in place of these (an option is taken once).
    auto qevhost = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = ns.Enter();
        argv.push_back(QEVHOST_BINARY);
        for (const char* option : {"--tap", "--dir"}) {
            // A case that brings its own --tap or --dir keeps it, and the default fills in just
            // the one it lacks. With {"--dir", file} the command gets the default --tap first,
            // then the --dir that points at a plain file.
            if (std::find(extra.begin(), extra.end(), option) == extra.end()) {
                argv.push_back(option);
                argv.push_back(option == std::string("--tap") ? "qt" + tag_ : dir);
            }
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    // A case passes when the log contains the text in says. The uid goes to Process: 65534 for the
    // case that must run without root, -1 for the others.
    struct Case {
        std::vector<std::string> argv;
        const char* says;
        int uid;
    };
    std::vector<Case> cases = {
        {qevhost({"--name", "{not-a-guid}"}), "GUID", -1},
        {qevhost({"--mac", "01:00:5e:00:00:01"}), "multicast", -1},
        {qevhost({"--mac", "00:11:22:33:44"}), "MAC", -1},
        {qevhost({"--dir", file}), "not a folder", -1},
        {qevhost({"--tap", "lo"}), "already exists", -1},
        // A template the kernel would fill in with a name of its choosing.
        {qevhost({"--tap", "tp%d"}), "invalid interface name", -1},
        // Without root: refused before anything is made.
        {{QEVHOST_BINARY, "--tap", "qt" + tag_, "--dir", dir}, "run as root", 65534},
        // Without /dev/net/tun, in a mount namespace of its own.
        {{"unshare", "--mount", "sh", "-c",
          "mount -t tmpfs none /dev/net && exec nsenter --net=/run/netns/" + ns.name() + " " +
              QEVHOST_BINARY + " --tap qt" + tag_ + " --dir " + dir},
         "/dev/net/tun is missing",
         -1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index in the log's name gives each case a log of its own, so the text searched for
        // below can't come from an earlier case.
        Process p(cases[i].argv, TempPath("bad-" + tag_ + std::to_string(i) + ".log"),
                  cases[i].uid);
        int status = 0;
        ASSERT_TRUE(p.Wait(&status)) << cases[i].says;
        // WIFEXITED is needed beside the exit code: a qevhost that died from a signal has not
        // refused anything and must fail the test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << cases[i].says << "\n"
                                                                   << p.Log();
        EXPECT_NE(p.Log().find(cases[i].says), std::string::npos) << p.Log();
        // The command "ip link show" fails for an interface that doesn't exist, so a non-zero
        // result is the good one here.
        EXPECT_NE(Sh(ns.In("ip link show qt" + tag_)), 0) << "an interface was left behind";
    }
    unlink(file.c_str());
}

TEST_F(HostTest, QevctlQueriesShowTheAdapterAndTheInterfaceMatches) {
    // Two MTUs are kept apart because they can differ: queried_mtu is what the adapter answers
    // through qevctl, interface_mtu what Linux shows for the interface. 65521 plus the 14-byte
    // Ethernet header makes 65535.
    struct Case {
        std::vector<std::string> extra;
        const char* queried_mtu;
        const char* interface_mtu;
    } cases[] = {
        {{}, "1500", "1500"},
        {{"--mtu", "9000"}, "9000", "9000"},
        // The adapter keeps 65536; the interface carries at most 65521 (said in the log).
        {{"--mtu", "70000"}, "65536", "65521"},
        {{"--mtu", "100000"}, "65536", "65521"},
    };
    for (const auto& c : cases) {
        Namespace& ns = NewNamespace();
        Host& host = StartHost(ns, {c.extra});
        std::string mac = ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " mac");
        EXPECT_EQ(mac, host.InterfaceMac());
        EXPECT_EQ(mac.substr(0, 5), "00:ff") << "derived from the GUID";
        EXPECT_EQ(ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " version"), "9.10.0");
        EXPECT_EQ(ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " mtu"), c.queried_mtu);
        EXPECT_EQ(ShOut(ns.In("cat /sys/class/net/" + host.tap() + "/mtu")), c.interface_mtu);
        // The warning names the value given and the one used.
        if (std::string(c.queried_mtu) != c.interface_mtu) {
            // extra[1] is the value after --mtu. The condition above also guards this index: the
            // row with an empty extra has equal MTUs and never gets here.
            EXPECT_NE(host.Log().find("--mtu " + c.extra[1] +
                                      ": the adapter keeps at most 65536; MTU 65521 is used"),
                      std::string::npos)
                << host.Log();
        }
        std::string status = ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " status");
        // rfind with position 0 matches at the very start only, so this checks how the text
        // begins, not just that it contains the words.
        EXPECT_EQ(status.rfind("State=AT?c Err=[", 0), 0u) << status;
        // The three numbers are the frames waiting now, the most that have waited so far, and the
        // room. The explained text below spells out the same 0, 0 and 64.
        EXPECT_NE(status.find("PktQ=[0,0,64]"), std::string::npos) << status;
        // The same text, decoded: each field in words, and JSON that holds the text as it was.
        std::string explained =
            ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " status --explain");
        EXPECT_NE(explained.find("State=AT?c\n  A  the adapter is active"), std::string::npos)
            << explained;
        EXPECT_NE(explained.find("frames waiting for a read: 0 now, 0 at most so far, room for 64"),
                  std::string::npos)
            << explained;
        std::string json = ShOut(std::string(QEVCTL_BINARY) + " " + host.file() + " status --json");
        EXPECT_NE(json.find("\"capacity\": 64"), std::string::npos) << json;
        EXPECT_NE(json.find("\"text\": \"State=AT?c Err=["), std::string::npos) << json;
        ExpectCleanStop(ns, host);
    }
}

TEST_F(HostTest, FileModeFollowsTheAccessPolicy) {
    // user_open_error is the errno an ordinary user's open must give, with 0 for success. It also
    // decides what qevctl is expected to do further down.
    struct Case {
        std::vector<std::string> extra;
        mode_t mode;
        int user_open_error;
    } cases[] = {
        {{}, 0600, EACCES},
        {{"--allow-non-admin"}, 0666, 0},
    };
    for (const auto& c : cases) {
        Namespace& ns = NewNamespace();
        Host& host = StartHost(ns, {c.extra});
        struct stat st;
        ASSERT_EQ(stat(host.file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_uid, 0u);
        // An ordinary user (nobody) opens it, or is refused by the kernel's check.
        pid_t child = fork();
        if (child == 0) {
            // The group goes first: once setuid has given up root, the process may no longer
            // change its group. Exit code 200 marks a failed change, and it matches neither
            // expected result, so the test can't pass while still running as root.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(200);
            int fd = open(host.file().c_str(), O_RDWR);
            // The exit status carries the errno to the parent. An exit status keeps 8 bits, which
            // is enough for EACCES (13).
            _exit(fd >= 0 ? 0 : errno);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), c.user_open_error);
        // qevctl, refused, says how to open the file to every user.
        Process ctl({QEVCTL_BINARY, host.file(), "mtu"}, TempPath("user-" + tag_ + ".log"), 65534);
        ASSERT_TRUE(ctl.Wait(&status));
        if (c.user_open_error != 0) {
            EXPECT_EQ(WEXITSTATUS(status), 1) << ctl.Log();
            EXPECT_TRUE(
                ctl.LogHas("Permission denied: only root may open it, unless qevhost was "
                           "started with --allow-non-admin"))
                << ctl.Log();
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << ctl.Log();
        }
        ExpectCleanStop(ns, host);
    }
}

// ----- The ioctl and open

TEST_F(HostTest, IoctlCarriesCodeInputOutputStatusAndInformation) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mac", kMac}});
    Device d(host.file());
    ASSERT_GE(d.fd, 0) << std::strerror(d.error);
    // One request is used for all the calls below, so status, information and output must be
    // checked before the next call overwrites them.
    auto r = std::make_unique<qev_control_request>();

    EXPECT_EQ(d.Control(QEV_CTL_GET_VERSION, {}, 12, r.get()), 0);
    EXPECT_EQ(r->status, QEV_STATUS_SUCCESS);
    EXPECT_EQ(r->information, 12u);
    // Three 32-bit numbers, low byte first: 9, 10 and 0. They are the same version that qevctl
    // prints as 9.10.0.
    EXPECT_EQ(Bytes(r->output, r->output + 12), Bytes({9, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(d.Control(QEV_CTL_GET_MAC_ADDRESS, {}, 6, r.get()), 0);
    EXPECT_EQ(Bytes(r->output, r->output + 6), Bytes({0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}));

    // Too small an output: the status comes back with the errno of the rule.
    EXPECT_EQ(d.Control(QEV_CTL_GET_MTU, {}, 3, r.get()), EINVAL);
    EXPECT_EQ(r->status, QEV_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r->information, 0u);

    // A truncated status text is returned with its warning.
    EXPECT_EQ(d.Control(QEV_CTL_GET_STATUS_TEXT, {}, 20, r.get()), EMSGSIZE);
    EXPECT_EQ(r->status, QEV_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r->information, 20u);
    // The 20 bytes reported are 19 characters and the terminating zero: "State=AT?c" is 10, the
    // space 1, "Err=[" 5 and "qev" 3. The string is built from a bare pointer, so it depends on
    // that zero being there.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->output)), "State=AT?c Err=[qev");

    // Settings report one byte; an unknown code is refused.
    EXPECT_EQ(d.Control(QEV_CTL_SET_POINT_TO_POINT, {10, 211, 0, 2, 10, 211, 0, 1}, 0, r.get()), 0);
    EXPECT_EQ(r->information, 1u);
    EXPECT_EQ(d.Control(QEV_CTL_CODE(8), {}, 0, r.get()), EINVAL);
    EXPECT_EQ(r->status, QEV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        d.Control(QEV_CTL_SET_SUBNET, {10, 211, 0, 2, 10, 211, 0, 1, 255, 255, 255, 0}, 0, r.get()),
        EINVAL);
    EXPECT_NE(d.StatusText().find("/2075]"), std::string::npos) << d.StatusText();

    // Another ioctl command is not ours; a length beyond the layout is refused whole.
    int other = 0;
    EXPECT_EQ(ioctl(d.fd, _IOR('q', 2, int), &other), -1);
    EXPECT_EQ(errno, ENOTTY);
    // The length is set by hand and the ioctl called directly, because Control fills in a request
    // from the bytes it is given. The rest of the request is left from the call before.
    r->input_length = QEV_CONTROL_INPUT_MAX + 1;
    EXPECT_EQ(ioctl(d.fd, QEV_IOCTL_CONTROL, r.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    d.Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, SecondOpenFailsWithEbusyAndTheLastCloseFreesTheDevice) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    Device first(host.file());
    ASSERT_GE(first.fd, 0) << std::strerror(first.error);
    EXPECT_EQ(OpenError(host.file()), EBUSY);
    // A second descriptor of the same open file is no second open; closing it is no close.
    int copy = dup(first.fd);
    close(copy);
    // #O counts the opens that succeeded. It is still 1 here, although one open was refused with
    // EBUSY before and a copy was made and closed.
    EXPECT_NE(first.StatusText().find("#O=1 "), std::string::npos);
    EXPECT_EQ(OpenError(host.file()), EBUSY);
    first.Close();
    // The release reaches qevhost after close has returned, so the first tries may still find the
    // device busy. WaitFor ends with the first open that succeeds.
    EXPECT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; }))
        << "the release never arrived";
    std::string status = StatusOf(host.file());
    // Three opens: the first descriptor, the successful try in WaitFor, and the one StatusOf makes
    // to read this text. The refused ones are not in the count.
    EXPECT_NE(status.find("#O=3 "), std::string::npos) << status;
    ExpectCleanStop(ns, host);
}

// ----- Reads and their faults

TEST_F(HostTest, ReadWithASmallerBufferThanTheFrameFailsWithEmsgsize) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.212.0.1/24");
    ASSERT_TRUE(d);
    std::vector<uint8_t> buffer(2048);

    // A read waiting in the adapter, completed by the frame.
    pid_t pinger = fork();
    if (pinger == 0) {
        // The ping must come after the parent is blocked in its read. A frame sent earlier would
        // be queued, and the read would take it from there without ever having waited in the
        // adapter.
        while (!BlockedInRead(getppid()))
            usleep(10000);
        SendBroadcastPing(ns, "10.212.0");
        _exit(0);
    }
    // errno is cleared so that the check below can't pass on a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(read(d->fd, buffer.data(), 10), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    waitpid(pinger, nullptr, 0);

    // A frame read ahead for poll, then a read too small for it.
    SendBroadcastPing(ns, "10.212.0");
    // No read is pending now, so the poll is what makes the host fetch the frame. The short read
    // that follows then meets a frame already taken from the adapter, a different path from the
    // one above.
    pollfd p = {d->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    errno = 0;
    EXPECT_EQ(read(d->fd, buffer.data(), 10), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    // Neither frame is stuck: the next one arrives whole.
    SendBroadcastPing(ns, "10.212.0");
    ssize_t n = read(d->fd, buffer.data(), buffer.size());
    // A whole frame of a default ping is 98 bytes: 14 of Ethernet header, 20 of IPv4 header, 8 of
    // ICMP header and 56 of data. Other tests in this group expect the same number.
    EXPECT_EQ(n, 98);
    // The first six bytes are the destination, all ones for a broadcast. They show that the read
    // starts at the beginning of a frame and not in the rest of one that was cut short.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), Bytes(6, 0xFF));
    std::string status = d->StatusText();
    EXPECT_NE(status.find("/2641]"), std::string::npos) << status;
    d->Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, ReadWithAHugeBufferTakesOneFrameOnly) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.221.0.1/24");
    ASSERT_TRUE(d);
    // Both frames are sent before the first read, so a host that filled the large buffer with all
    // it had would have the second one at hand too.
    SendBroadcastPing(ns, "10.221.0");
    SendBroadcastPing(ns, "10.221.0");
    // Larger than one FUSE request: the call must still take exactly one frame.
    std::vector<uint8_t> buffer(4 << 20);
    EXPECT_EQ(read(d->fd, buffer.data(), buffer.size()), 98);
    pollfd p = {d->fd, POLLIN, 0};
    // The poll has a time limit. If the first read had swallowed both frames, a plain read here
    // would wait without end instead of failing the test.
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the second frame was taken by the first read";
    EXPECT_EQ(read(d->fd, buffer.data(), buffer.size()), 98);
    d->Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, PollWakesForTheNextFrameAfterAReadTookTheOneReadAhead) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.222.0.1/24");
    ASSERT_TRUE(d);
    // One thread waits in poll(2), so a read is issued ahead for it ...
    std::atomic<int> polled{-1};
    std::atomic<short> revents{0};
    std::thread poller([&] {
        pollfd p = {d->fd, POLLIN, 0};
        polled = poll(&p, 1, 20000);
        revents = p.revents;
    });
    // The first number of IrpQ is the reads waiting in the adapter. Once it is 1, the read issued
    // for the poller has arrived, and only then may the second reader start, or the order under
    // test would not be certain.
    ASSERT_TRUE(WaitFor([&] { return d->StatusText().find("IrpQ=[1,") != std::string::npos; }))
        << d->StatusText();
    // ... and another process reads the same open file: its read waits behind that one.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The child inherits the descriptor, so both processes use one open file and the device sees
    // no second open. The pipe brings the child's read result back.
    pid_t reader = fork();
    if (reader == 0) {
        char buffer[2048];
        ssize_t n = read(d->fd, buffer, sizeof(buffer));
        ssize_t ignored = write(report[1], &n, sizeof(n));
        (void)ignored;
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies without reporting ends the
    // read below with 0 instead of leaving it blocked.
    close(report[1]);
    ASSERT_TRUE(WaitFor([&] { return BlockedInRead(reader); }));
    d->StatusText();  // served behind the read by the same loop: the read has arrived
    SendBroadcastPing(ns, "10.222.0");
    ssize_t n = -1;
    EXPECT_EQ(read(report[0], &n, sizeof(n)), ssize_t(sizeof(n)));
    EXPECT_EQ(n, 98);
    waitpid(reader, nullptr, 0);
    close(report[0]);
    // The read took the frame read ahead; the poller still waits, and the next frame wakes it.
    SendBroadcastPing(ns, "10.222.0");
    poller.join();
    // poll returns the number of ready descriptors, so 1 means woken and 0 would mean that its 20
    // seconds ran out.
    EXPECT_EQ(polled.load(), 1) << "poll was never woken";
    EXPECT_TRUE(revents.load() & POLLIN);
    char buffer[2048];
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    d->Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, AWriteOnlyFileIsNeverReadableAndReadsNothingAhead) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    BringUp(ns, host, "10.223.0.1/24");
    // ioctls work on a descriptor opened for writing only, which lets this test set the media and
    // fetch the status without ever being a reader.
    Device control(host.file(), O_WRONLY);
    ASSERT_GE(control.fd, 0) << std::strerror(control.error);
    ASSERT_EQ(control.SetMedia(true), 0);
    pollfd p = {control.fd, POLLIN | POLLOUT, 0};
    // A timeout of 0 is enough, since the file can be written at once. The exact comparison with
    // POLLOUT below also proves that POLLIN is not set.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLOUT);
    SendBroadcastPing(ns, "10.223.0");
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLOUT);
    std::string status = control.StatusText();
    // The second number is the most reads that ever waited at once. A 0 there shows that neither
    // poll issued a read, not merely that none is waiting now.
    EXPECT_NE(status.find("IrpQ=[0,0,"), std::string::npos) << status;
    control.Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, SignalInterruptsAWaitingReadAndCancelsIt) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    BringUp(ns, host, "10.213.0.1/24");
    Device d(host.file());
    ASSERT_GE(d.fd, 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        struct sigaction sa {};
        // The handler does nothing but has to exist: by default SIGUSR1 would end the child, and
        // an ignored signal would not interrupt the read. The zeroed sa_flags make read return
        // EINTR instead of starting again.
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
        char buffer[2048];
        // The child reports 0 for a read that succeeded, so the parent can tell a frame that
        // slipped in from an interruption.
        int e = read(d.fd, buffer, sizeof(buffer)) < 0 ? errno : 0;
        ssize_t ignored = write(report[1], &e, sizeof(e));
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    // The signal may be sent only when the read is waiting in the adapter. The child installs its
    // handler before it reads, so this wait also makes sure that the handler is in place.
    ASSERT_TRUE(WaitFor([&] { return d.StatusText().find("IrpQ=[1,") != std::string::npos; }))
        << d.StatusText();
    kill(child, SIGUSR1);
    int e = -1;
    ASSERT_EQ(read(report[0], &e, sizeof(e)), ssize_t(sizeof(e)));
    EXPECT_EQ(e, EINTR);
    waitpid(child, nullptr, 0);
    close(report[0]);
    std::string status = d.StatusText();
    // No read waits now, one at most has waited, and there is room for 16. The 0 shows that the
    // interruption went through to the adapter and removed the read there.
    EXPECT_NE(status.find("IrpQ=[0,1,16]"), std::string::npos) << status;
    // No cancelled read is left to swallow the next frame.
    ASSERT_EQ(d.SetMedia(true), 0);
    ASSERT_TRUE(WaitUntilUp(ns, host));
    SendBroadcastPing(ns, "10.213.0");
    char buffer[2048];
    EXPECT_EQ(read(d.fd, buffer, sizeof(buffer)), 98);
    d.Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, KillingABlockedReaderLeavesTheHostHealthy) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    Device d(host.file());
    ASSERT_GE(d.fd, 0);
    pid_t child = fork();
    if (child == 0) {
        char buffer[2048];
        // The loop starts over after a frame or an interruption, so the child keeps a read waiting
        // until SIGKILL ends it.
        for (;;) {
            if (read(d.fd, buffer, sizeof(buffer)) < 0 && errno != EINTR)
                _exit(1);
        }
    }
    ASSERT_TRUE(WaitFor([&] { return d.StatusText().find("IrpQ=[1,") != std::string::npos; }))
        << d.StatusText();
    d.Close();  // the child holds the last descriptor
    kill(child, SIGKILL);
    int status = 0;
    // WNOHANG inside WaitFor puts a limit on the wait. A child whose read is never answered can't
    // finish dying, and a blocking waitpid would hang the whole test with it.
    ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }))
        << "the killed reader never got its read answered";
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; })) << "the device stayed open";
    std::string text = StatusOf(host.file());
    EXPECT_NE(text.find("IrpQ=[0,1,16]"), std::string::npos) << text;
    // The opens so far are the test's own descriptor, the successful try in WaitFor and the one
    // made by StatusOf.
    EXPECT_NE(text.find("#O=3 "), std::string::npos) << text;
    EXPECT_TRUE(host.process().Running());

    // qevctl's reading thread waits for its AIO reads, waiting in the adapter. Killed, it
    // waits in its exit for them to complete, which only qevhost can see to. No IPv6 on the
    // interface: no frame of its own may complete them.
    ASSERT_EQ(Sh(ns.In("sysctl -qw net.ipv6.conf." + host.tap() + ".disable_ipv6=1")), 0);
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    Ctl& ctl = StartCtl(ns, host, {"--media", "up"});
    EXPECT_EQ(host.Carrier(), 1);
    ASSERT_TRUE(
        WaitFor([&] { return SomeThreadBlockedIn(ctl.process().pid(), SYS_io_getevents); }));
    ctl.process().Signal(SIGKILL);
    ASSERT_TRUE(ctl.process().Wait(&status, 5s)) << "the killed qevctl never left its exit";
    ASSERT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; })) << "the device stayed open";
    text = StatusOf(host.file());
    // Up to 14 reads waited at the same time while qevctl ran, and none is left after its death.
    EXPECT_NE(text.find("IrpQ=[0,14,16]"), std::string::npos) << text;
    // Three opens more than before: qevctl's, the successful try in WaitFor and the one by
    // StatusOf.
    EXPECT_NE(text.find("#O=6 "), std::string::npos) << text;
    ExpectCleanStop(ns, host);
}

// ----- The network stack through the adapter

struct DhcpLease {
    // The keys are the names that the script in RunUdhcpc writes: ip, subnet, lease, router, dns
    // and serverid. Reading a missing key with [] gives an empty string, which then fails the
    // comparison.
    std::map<std::string, std::string> values;
};

// Runs busybox udhcpc on the interface; its script records what it got and configures it.
bool RunUdhcpc(const Namespace& ns, const Host& host, const std::string& tag, DhcpLease* lease,
               std::string* log) {
    std::string script = TempPath("udhcpc-" + tag + ".sh");
    std::string out = TempPath("lease-" + tag + ".txt");
    {
        // The inner block closes the stream before udhcpc starts. Until then part of the text may
        // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream s(script);
        s << "#!/bin/sh\n"
             "case \"$1\" in bound|renew)\n"
             "  { echo ip=$ip; echo subnet=$subnet; echo lease=$lease; echo router=$router;\n"
             "    echo dns=$dns; echo serverid=$serverid; } > "
          << out
          << "\n"
             "  ip addr add $ip/$mask dev $interface ;;\n"
             "esac\n"
             "exit 0\n";
    }
    chmod(script.c_str(), 0755);
    // The client stays in the foreground, quits once it has a lease, and gives up with an error
    // after 5 requests 3 seconds apart. Without a lease the script writes no file, so the loop
    // below reads nothing and the function returns false.
    int rc = Sh(ns.In("udhcpc -i " + host.tap() + " -f -q -n -t 5 -T 3 -s " + script), log);
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            lease->values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    unlink(script.c_str());
    unlink(out.c_str());
    return rc == 0;
}

class NetworkTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip in the base SetUp returns from that function only, so each override has to ask
        // for itself before going on.
        if (IsSkipped())
            return;
        if (Sh("command -v udhcpc") != 0)
            GTEST_SKIP() << "host tests skipped: needs udhcpc";
    }

    // A host whose process runs the DHCP server (Ethernet mode, echo reflector) and whose
    // interface got its address from it. No media option: run brings the media up itself.
    void StartDhcp(Namespace& ns, Host** host_out, DhcpLease* lease,
                   const std::vector<std::string>& driver = {}) {
        HostConfig config{{"--mac", kMac}};
        config.extra.insert(config.extra.end(), driver.begin(), driver.end());
        Host& host = StartHost(ns, config);
        // The lease is given as address, mask, server and time in seconds. The server is started
        // before the client runs, so that the first request already finds it.
        StartCtl(ns, host,
                 {"--dhcp", "10.214.0.2,255.255.255.0,10.214.0.1,3600", "--dhcp-router",
                  "10.214.0.1", "--dhcp-dns", "10.214.0.53,10.214.0.54", "--reflect"});
        ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
        ASSERT_TRUE(WaitFor([&] { return host.Carrier() == 1; }));
        std::string log;
        // A failed assertion returns from this helper alone and leaves *host_out as it was. That
        // is why the callers start with a null pointer and assert that it has changed.
        ASSERT_TRUE(RunUdhcpc(ns, host, tag_, lease, &log)) << log;
        *host_out = &host;
    }
};

// Which driver qevhost runs: the shared object built here, or the Windows build's x64 qev.sys.
enum class DriverKind { kCompiledHere, kImageX64 };
const char* NameOf(DriverKind kind) {
    return kind == DriverKind::kImageX64 ? "image_x64" : "compiled_here";
}
// GoogleTest finds this function by the type of its argument and prints the name in messages in
// place of the raw value.
void PrintTo(DriverKind kind, std::ostream* out) {
    *out << NameOf(kind);
}

// The tests here inherit the need for udhcpc from NetworkTest, also those that never ask for a
// lease: without it they are skipped for both drivers.
class DriverKindTest : public NetworkTest, public ::testing::WithParamInterface<DriverKind> {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (IsSkipped() || GetParam() == DriverKind::kCompiledHere)
            return;
        // Both conditions concern the x64 image only, and the early return above keeps the driver
        // compiled here from being skipped because of them.
        if (!qev::image::kImageRunsInThisBuild)
            GTEST_SKIP() << "a sanitizer build cannot run the x64 image (its own stack): the "
                            "normal build runs these";
        if (access(QEV_WINDOWS_X64_IMAGE, R_OK) != 0)
            GTEST_SKIP() << "the x64 qev.sys is not built (" << QEV_WINDOWS_X64_IMAGE
                         << "): scripts/test.sh --only windows builds it";
    }
    // The qevhost options that choose the driver.
    std::vector<std::string> Driver() const {
        if (GetParam() == DriverKind::kImageX64)
            return {"--driver", QEV_WINDOWS_X64_IMAGE};
        return {};
    }
    // The driver qevhost runs is the one chosen: the shared object is mapped, or not at all.
    void ExpectDriverRuns(Host& host) const {
        const std::string maps = "/proc/" + std::to_string(host.process().pid()) + "/maps";
        const bool shared_object = Sh("grep -q libqevdrv " + maps) == 0;
        EXPECT_EQ(shared_object, GetParam() == DriverKind::kCompiledHere) << maps;
    }
    HostConfig WithDriver(HostConfig config) const {
        // The driver options are appended to a copy of the configuration, so the options a test
        // gave come first. For the driver compiled here nothing is added.
        const std::vector<std::string> driver = Driver();
        config.extra.insert(config.extra.end(), driver.begin(), driver.end());
        return config;
    }
};

// Each TEST_P on DriverKindTest runs once for each of the two drivers.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverKindTest,
                         ::testing::Values(DriverKind::kCompiledHere, DriverKind::kImageX64),
                         [](const ::testing::TestParamInfo<DriverKind>& info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores. A new kind needs a name that
                             // keeps to this.
                             return std::string(NameOf(info.param));
                         });

TEST_P(DriverKindTest, DhcpClientGetsExactlyTheConfiguredLease) {
    Namespace& ns = NewNamespace();
    Host* host = nullptr;
    DhcpLease lease;
    StartDhcp(ns, &host, &lease, Driver());
    ASSERT_NE(host, nullptr);
    ExpectDriverRuns(*host);
    EXPECT_EQ(lease.values["ip"], "10.214.0.2");
    EXPECT_EQ(lease.values["subnet"], "255.255.255.0");
    EXPECT_EQ(lease.values["lease"], "3600");
    EXPECT_EQ(lease.values["serverid"], "10.214.0.1");
    EXPECT_EQ(lease.values["router"], "10.214.0.1");
    // The option separates the two servers with a comma, while udhcpc hands them to the script
    // with a space between them.
    EXPECT_EQ(lease.values["dns"], "10.214.0.53 10.214.0.54");
    EXPECT_NE(ShOut(ns.In("ip -4 addr show dev " + host->tap())).find("10.214.0.2/24"),
              std::string::npos);
    ExpectCleanStop(ns, *host);
}

TEST_F(NetworkTest, DhcpServerAddressResolvesToTheServerMac) {
    Namespace& ns = NewNamespace();
    Host* host = nullptr;
    DhcpLease lease;
    StartDhcp(ns, &host, &lease);
    ASSERT_NE(host, nullptr);
    std::string out;
    EXPECT_EQ(Sh(ns.In("ping -c 3 -i 0.2 -w 20 10.214.0.1"), &out), 0) << out;
    // The ping made the kernel resolve the address, so the neighbour entry now tells which MAC
    // answered for the DHCP server.
    std::string neigh = ShOut(ns.In("ip neigh show 10.214.0.1 dev " + host->tap()));
    EXPECT_NE(neigh.find(std::string("lladdr ") + DerivedMac(kMac, 2)), std::string::npos) << neigh;
    ExpectCleanStop(ns, *host);
}

TEST_P(DriverKindTest, AProcessThatClosesAndReopensFindsTheDeviceFree) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, WithDriver({}));
    ExpectDriverRuns(host);
    // The release of a close is served after close(2) returned, perhaps by another thread than
    // the next open: the open must not see the device still held.
    for (int round = 0; round < 200; ++round) {
        // Each round's descriptor is closed at the end of the loop body and the next open follows
        // at once. There is no WaitFor here on purpose: retrying would hide the very error this
        // test looks for.
        Device d(host.file());
        ASSERT_GE(d.fd, 0) << "round " << round << ": " << std::strerror(d.error);
    }
    // The 200 rounds and the open made by StatusOf give 201.
    EXPECT_NE(StatusOf(host.file()).find("#O=201 "), std::string::npos) << StatusOf(host.file());
    ExpectCleanStop(ns, host);
}

// A tunnel process that stops and starts again while the system floods the adapter, on either
// driver: every round's process gets the device and carries echo replies at once.
TEST_P(DriverKindTest, ATunnelThatStopsAndRestartsUnderTrafficLeavesTheHostHealthy) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, WithDriver({{"--mac", kMac, "--processors", "4"}}));
    ExpectDriverRuns(host);
    BringUp(ns, host, "10.228.0.2 peer 10.228.0.1");
    // The flood starts before the first round and runs on through every stop and restart, so
    // frames keep coming while no process holds the device.
    Process flood(PingFlood(ns, "10.228.0.1", "120"), TempPath("reopen-flood-" + tag_ + ".log"));
    // rx_packets counts what the interface received, which here means the frames coming back from
    // the adapter, not the requests the flood sends into it.
    std::string replies = ns.In("cat /sys/class/net/" + host.tap() + "/statistics/rx_packets");
    for (int round = 0; round < 10; ++round) {
        Ctl& ctl = StartCtl(ns, host, {"--p2p", "10.228.0.2,10.228.0.1", "--reflect"});
        // The counter runs on from round to round, so each one measures from its own start. If it
        // stands at 1000, the round needs 1201 before it goes on.
        long before = std::atol(ShOut(replies).c_str());
        ASSERT_TRUE(WaitFor([&] { return std::atol(ShOut(replies).c_str()) > before + 200; }))
            << "round " << round << ": no echo replies\n"
            << ctl.Log();
        ASSERT_TRUE(ctl.Stop()) << ctl.Log();
        // This drops the Ctl that was just stopped, so that each round begins with a fresh one.
        // The reference ctl is no longer valid after this line.
        ctls_.clear();
    }
    EXPECT_TRUE(host.process().Running());
    ExpectCleanStop(ns, host);
}

TEST_P(DriverKindTest, RoutedPointToPointPingsTheRemoteWithBareIpPackets) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, WithDriver({{"--mac", kMac}}));
    ExpectDriverRuns(host);
    Ctl& ctl = StartCtl(
        ns, host, {"--p2p", "10.215.0.2,10.215.0.1", "--reflect", "--media", "up", "--verbose"});
    BringUp(ns, host, "10.215.0.2 peer 10.215.0.1");
    std::string out;
    EXPECT_EQ(Sh(ns.In("ping -c 3 -i 0.2 -w 20 10.215.0.1"), &out), 0) << out;
    std::string neigh = ShOut(ns.In("ip neigh show 10.215.0.1 dev " + host.tap()));
    EXPECT_NE(neigh.find(std::string("lladdr ") + kRemoteMac), std::string::npos) << neigh;
    // qevctl is stopped before its log is read, since the status text checked below comes at its
    // end.
    ASSERT_TRUE(ctl.Stop()) << ctl.Log();
    // The process read each echo request as the 84-byte IPv4 packet, no Ethernet header.
    std::string log = ctl.Log();
    size_t requests = 0;
    // The bytes open an IPv4 header: version 4 with five 32-bit words, a zero byte, then the total
    // length 0x0054, which is 84 (20 of IPv4 header, 8 of ICMP header, 56 of data). With an
    // Ethernet header in front, the line would start differently and show 98.
    for (size_t at = log.find("read 84: 45 00 00 54"); at != std::string::npos;
         at = log.find("read 84: 45 00 00 54", at + 1)) {
        ++requests;
    }
    EXPECT_GE(requests, 3u) << log;
    EXPECT_NE(log.find("State=AT?c"), std::string::npos) << "the status text at the end\n" << log;
    ExpectCleanStop(ns, host);
}

TEST_F(NetworkTest, RoutedIpv6ResolvesTheRemoteLinkLocalAddress) {
    Namespace& ns = NewNamespace();
    HostConfig config{{"--mac", kMac}, true};
    Host& host = StartHost(ns, config);
    StartCtl(ns, host, {"--p2p", "10.216.0.2,10.216.0.1", "--reflect", "--media", "up"});
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    // A tentative address is still being checked for duplicates and can't be used as a source yet,
    // so it is not enough that a link-local address is there.
    ASSERT_TRUE(WaitFor([&] {
        std::string a = ShOut(ns.In("ip -6 addr show dev " + host.tap() + " scope link"));
        return a.find("fe80::") != std::string::npos && a.find("tentative") == std::string::npos;
    })) << "no link-local address";
    std::string out;
    // ndisc6 is an optional extra. Without it, the ping and the neighbour entry below still check
    // the address resolution.
    if (Sh("command -v ndisc6") == 0) {
        EXPECT_EQ(Sh(ns.In("ndisc6 -1 -r 5 -w 1000 fe80::8 " + host.tap()), &out), 0) << out;
        EXPECT_NE(out.find("00:FF:13:34:56:78"), std::string::npos) << out;
    }
    // Every interface has the link-local network fe80::, so the address needs the interface name
    // after the percent sign.
    EXPECT_EQ(Sh(ns.In("ping -6 -c 3 -i 0.2 -w 20 fe80::8%" + host.tap()), &out), 0) << out;
    std::string neigh = ShOut(ns.In("ip -6 neigh show fe80::8 dev " + host.tap()));
    EXPECT_NE(neigh.find(std::string("lladdr ") + kRemoteMac), std::string::npos) << neigh;
    ExpectCleanStop(ns, host);
}

TEST_P(DriverKindTest, TwoHostsPingEachOtherOverUdp) {
    Namespace& a = NewNamespace();
    Namespace& b = NewNamespace();
    // The veth pair is the outside network, 10.217.9.x, which carries the UDP packets. The
    // adapters use 10.217.1.x, so the pings below have to go through the tunnel and can't take the
    // veth directly.
    ASSERT_TRUE(JoinByVeth(a, b, "10.217.9"));
    // The two adapters share one Ethernet through the tunnel, so their MAC addresses must differ.
    Host& ha = StartHost(a, WithDriver({{"--mac", "00:ff:21:00:00:01"}}));
    Host& hb = StartHost(b, WithDriver({{"--mac", "00:ff:22:00:00:02"}}));
    ExpectDriverRuns(ha);
    ExpectDriverRuns(hb);
    StartCtl(a, ha,
             {"--media", "up", "--udp-listen", "10.217.9.1:7001", "--udp-peer", "10.217.9.2:7001"});
    StartCtl(b, hb,
             {"--media", "up", "--udp-listen", "10.217.9.2:7001", "--udp-peer", "10.217.9.1:7001"});
    BringUp(a, ha, "10.217.1.1/24");
    BringUp(b, hb, "10.217.1.2/24");
    std::string out;
    EXPECT_EQ(Sh(a.In("ping -c 3 -i 0.2 -w 20 10.217.1.2"), &out), 0) << out;
    EXPECT_EQ(Sh(b.In("ping -c 3 -i 0.2 -w 20 10.217.1.1"), &out), 0) << out;
    // Frames of the whole MTU fit the reads that run keeps waiting.
    EXPECT_EQ(Sh(a.In("ping -M do -s 1472 -c 2 -i 0.2 -w 20 10.217.1.2"), &out), 0) << out;
    // The MAC belongs to the other host's adapter, so the ARP exchange crossed the tunnel and was
    // not answered on this side.
    std::string neigh = ShOut(a.In("ip neigh show 10.217.1.2 dev " + ha.tap()));
    EXPECT_NE(neigh.find("00:ff:22:00:00:02"), std::string::npos) << neigh;
    ExpectCleanStop(a, ha);
    ExpectCleanStop(b, hb);
}

TEST_F(HostTest, MediaStateSwitchesTheCarrier) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    EXPECT_EQ(host.Carrier(), 0) << "no process: media disconnected";
    {
        Device d(host.file());
        ASSERT_GE(d.fd, 0);
        // A media indication switches the carrier before the ioctl returns.
        ASSERT_EQ(d.SetMedia(true), 0);
        EXPECT_EQ(host.Carrier(), 1);
        ASSERT_EQ(d.SetMedia(false), 0);
        EXPECT_EQ(host.Carrier(), 0);
        ASSERT_EQ(d.SetMedia(true), 0);
        EXPECT_EQ(host.Carrier(), 1);
    }
    // Unlike the ioctl, a close returns before its release is served, so the carrier is waited for
    // here and checked directly above.
    EXPECT_TRUE(WaitFor([&] { return host.Carrier() == 0; })) << "the close left the carrier on";
    {
        Ctl& up = StartCtl(ns, host, {"--media", "up"});
        EXPECT_EQ(host.Carrier(), 1);
        EXPECT_TRUE(up.Stop());
        EXPECT_TRUE(WaitFor([&] { return host.Carrier() == 0; })) << "qevctl's close left it on";
    }
    Ctl& down = StartCtl(ns, host, {"--media", "down"});
    EXPECT_EQ(host.Carrier(), 0);
    EXPECT_TRUE(down.Stop());
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, MediaAlwaysConnectedKeepsTheCarrier) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--media-always-connected"}});
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    EXPECT_EQ(host.Carrier(), 1);
    {
        Device d(host.file());
        ASSERT_GE(d.fd, 0);
        ASSERT_EQ(d.SetMedia(false), 0);
        EXPECT_EQ(host.Carrier(), 1);
        // The state ends in a capital C with this option, where the tests without it find a small
        // c.
        EXPECT_NE(d.StatusText().find("State=AT?C"), std::string::npos);
    }
    // A successful open proves that the release has been served. Without this wait the carrier
    // could be checked before the close had any effect.
    ASSERT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; }));
    EXPECT_EQ(host.Carrier(), 1);
    ExpectCleanStop(ns, host);
}

// ----- Capture

struct CaptureCounts {
    // Frames that fit none of the first three kinds go to other. The test does not check that
    // number, as the system may send frames of its own.
    int requests = 0, replies = 0, arp_replies = 0, other = 0;
};

CaptureCounts ReadCapture(const std::string& path, const Bytes& mac, const Bytes& remote) {
    CaptureCounts counts;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    if (!p) {
        ADD_FAILURE() << error;
        return counts;
    }
    // The offsets used below count from a 14-byte Ethernet header, so another link type would make
    // them meaningless.
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h;
    const u_char* d;
    // A result of 1 is a packet. The end of the file and a read error both give something else and
    // end the loop.
    while (pcap_next_ex(p, &h, &d) == 1) {
        // The bytes are copied because libpcap's pointer holds only until the next call.
        Bytes f(d, d + h->caplen);
        if (f.size() < 14)
            continue;
        Bytes dst(f.begin(), f.begin() + 6), src(f.begin() + 6, f.begin() + 12);
        int type = f[12] << 8 | f[13];
        // This needs the 14-byte Ethernet header, 20 bytes of IPv4 and 8 of ICMP. f[23] is the
        // IPv4 protocol field (14 + 9), where 1 is ICMP, and caplen equal to len means that the
        // capture did not cut the frame.
        if (type == 0x0800 && f.size() >= 34 + 8 && f[23] == 1 && h->caplen == h->len) {
            size_t total = size_t(f[16] << 8 | f[17]);
            // The IPv4 total length leaves out the Ethernet header: with 84 in the field, the
            // frame must have exactly 98 bytes. A missing or doubled header would fail here.
            bool whole = f.size() == 14 + total;
            // f[34] is the ICMP type, 8 for an echo request and 0 for a reply. The addresses must
            // fit the direction too: requests go from the adapter to the remote, replies come
            // back.
            if (f[34] == 8 && src == mac && dst == remote && whole)
                ++counts.requests;
            else if (f[34] == 0 && src == remote && dst == mac && whole)
                ++counts.replies;
            else
                ++counts.other;
        } else if (type == 0x0806 && f.size() >= 42 && f[21] == 2 && src == remote) {
            // The frame has the 14-byte header and 28 bytes of ARP, and the low byte of its
            // operation, f[21], is 2 for a reply.
            ++counts.arp_replies;
        } else {
            ++counts.other;
        }
    }
    pcap_close(p);
    return counts;
}

TEST_F(NetworkTest, CaptureHoldsBothDirectionsAndInjectedFramesWhole) {
    Namespace& ns = NewNamespace();
    std::string capture = TempPath("capture-" + tag_ + ".pcap");
    Host& host = StartHost(ns, {{"--mac", kMac, "--capture", capture}});
    StartCtl(ns, host, {"--p2p", "10.218.0.2,10.218.0.1", "--reflect", "--media", "up"});
    BringUp(ns, host, "10.218.0.2 peer 10.218.0.1");
    std::string out;
    EXPECT_EQ(Sh(ns.In("ping -c 3 -i 0.2 -w 20 10.218.0.1"), &out), 0) << out;
    // The host is stopped before the capture is read, so that nothing is still being written to
    // the file.
    ExpectCleanStop(ns, host);
    CaptureCounts c = ReadCapture(capture, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78},
                                  {0x00, 0xFF, 0x13, 0x34, 0x56, 0x78});
    EXPECT_GE(c.requests, 3) << "echo requests read as bare IP, written with the adapter's header";
    EXPECT_GE(c.replies, 3) << "echo replies written as bare IP, with the inbound header";
    EXPECT_GE(c.arp_replies, 1) << "the ARP reply the driver injected";
    unlink(capture.c_str());
}

TEST_F(NetworkTest, LargeFramesCrossWholeInBothDirections) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mac", kMac, "--mtu", "65521"}});
    Ctl& ctl = StartCtl(
        ns, host, {"--p2p", "10.220.0.2,10.220.0.1", "--reflect", "--media", "up", "--verbose"});
    BringUp(ns, host, "10.220.0.2 peer 10.220.0.1");
    // A 65028-byte packet, unfragmented: one frame of 65042 bytes each way, one read, one write.
    std::string out;
    // -M do forbids fragmentation, so the ping fails unless the packet fits in one frame. Its
    // 65000 bytes of data, 8 of ICMP header and 20 of IPv4 header make the 65028.
    EXPECT_EQ(Sh(ns.In("ping -M do -s 65000 -c 2 -i 0.2 -w 20 10.220.0.1"), &out), 0) << out;
    ASSERT_TRUE(ctl.Stop()) << ctl.Log();
    // The last two bytes shown are the IPv4 total length: 0xfe04 is 65028, so the process got the
    // packet in a single read.
    EXPECT_NE(ctl.Log().find("read 65028: 45 00 fe 04"), std::string::npos) << ctl.Log();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, SigtermUnderTrafficExitsWithAnEmptyPool) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mac", kMac, "--processors", "4"}});
    StartCtl(ns, host, {"--p2p", "10.219.0.2,10.219.0.1", "--reflect", "--media", "up"});
    BringUp(ns, host, "10.219.0.2 peer 10.219.0.1");
    Process flood(PingFlood(ns, "10.219.0.1", "60"), TempPath("flood-" + tag_ + ".log"));
    std::string counter = ns.In("cat /sys/class/net/" + host.tap() + "/statistics/rx_packets");
    // The stop must hit a host that is busy, so the test waits until more than 2000 packets have
    // come back.
    ASSERT_TRUE(WaitFor([&] { return std::atoll(ShOut(counter).c_str()) > 2000; }))
        << "no traffic: " << ShOut(counter);
    // Neither the flood nor qevctl has been stopped by now, so qevhost has to end with frames
    // still arriving and a process still holding the device.
    ExpectCleanStop(ns, host);
}

}  // namespace
}  // namespace qevtest
