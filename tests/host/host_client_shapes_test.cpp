// The control file under client shapes that reach its less travelled rules: several threads
// with asynchronous reads larger than the mount's largest request, a poll beside a full read
// queue, a client outside qevhost's PID namespace, and a client that executes a program with
// reads in flight.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "host/device_aio.h"
#include "tests/host/host_fixture.h"

namespace qevtest {
namespace {

// A packet socket on `interface` inside the namespace: what is sent on it, Linux transmits on
// the interface (so the adapter queues it for a read). -1 when it cannot be had.
int PacketSocketIn(const Namespace& ns, const std::string& interface) {
    int fd = -1;
    std::thread([&] {
        int net = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (net < 0 || setns(net, CLONE_NEWNET) != 0)
            return;
        close(net);
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_ifindex = int(if_nametoindex(interface.c_str()));
        if (s >= 0 && at.sll_ifindex != 0 &&
            bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0) {
            fd = s;
        } else if (s >= 0) {
            close(s);
        }
    }).join();
    return fd;
}

// Two threads, each with one asynchronous read of 1 MiB and 100 bytes waiting (the kernel
// splits it into a piece of 1 MiB and one of 100 bytes), take frames of 200 bytes as they come.
// Each frame reaches one read, whole: the small piece of one thread's call, coming right after
// the other thread's first piece, is still only a piece of a call.
TEST_F(HostTest, LargeAsyncReadsOfTwoThreadsTakeEveryFrameOnce) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.231.0.1/24");
    ASSERT_TRUE(d);
    ASSERT_EQ(fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_DIRECT), 0);
    // The threads' own descriptor: the close of d's below ends their reads all the same.
    const int fd = dup(d->fd);
    ASSERT_GE(fd, 0);
    int sender = PacketSocketIn(ns, host.tap());
    ASSERT_GE(sender, 0) << "no packet socket on " << host.tap();

    constexpr size_t kCall = (1 << 20) + 100;
    constexpr int kFrames = 2000;
    constexpr size_t kFrame = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, refused{0}, failed{0};
    std::vector<std::atomic<int>> seen(kFrames);
    auto reader = [&] {
        qevhost::AioSlots slots(fd, 1, kCall);
        if (slots.Setup() != 0) {
            ++failed;
            return;
        }
        const unsigned slot[1] = {0};
        std::vector<qevhost::AioSlots::Done> done;
        while (!stop.load()) {
            if (slots.SubmitReads(slot, 1) != 1) {
                ++failed;
                return;
            }
            while (slots.Wait(1, -1, &done) <= 0) {
            }
            const int64_t result = done[0].result;
            const uint8_t* frame = slots.buffer(0);
            if (result == int64_t(kFrame) && frame[12] == 0x88 && frame[13] == 0xB5) {
                int number;
                std::memcpy(&number, frame + 14, sizeof(number));
                if (number >= 0 && number < kFrames)
                    ++seen[size_t(number)];
                ++whole;
            } else if (result == -EMSGSIZE) {
                ++refused;
            } else if (result < 0 && result != -EINTR) {
                ++failed;
            }
        }
    };
    std::thread first(reader), second(reader);
    ASSERT_TRUE(WaitFor([&] { return d->StatusText().find("IrpQ=[2,") != std::string::npos; }))
        << d->StatusText();

    Bytes frame = BroadcastFrame(kFrame);
    // In bursts of four, never far ahead of the readers: on a loaded machine the interface's
    // own queue would otherwise drop frames before the adapter sees them.
    for (int i = 0; i < kFrames; ++i) {
        std::memcpy(frame.data() + 14, &i, sizeof(i));
        if (send(sender, frame.data(), frame.size(), 0) != ssize_t(kFrame)) {
            ADD_FAILURE() << "send: " << std::strerror(errno);
            break;
        }
        if (i % 4 == 3 &&
            !WaitFor([&] { return whole.load() + 2 * refused.load() + 16 >= i + 1; }, 10s)) {
            ADD_FAILURE() << "the readers stopped taking frames at frame " << i;
            break;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return whole.load() + 2 * refused.load() >= kFrames; }));
    stop = true;
    d->Close();  // ends the reads still waiting
    first.join();
    second.join();
    close(fd);
    close(sender);

    int missing = 0;
    for (auto& count : seen)
        missing += count.load() == 1 ? 0 : 1;
    EXPECT_EQ(whole.load(), kFrames) << refused.load() << " calls failed with EMSGSIZE";
    EXPECT_EQ(missing, 0) << "frames not delivered exactly once";
    EXPECT_EQ(failed.load(), 0);
    ExpectCleanStop(ns, host);
}

// The adapter's read queue is full (16 reads wait, one per thread): a poll(2) beside them finds
// no frame, and says so; it does not report a frame that is not there and hand the next read
// an error.
TEST_F(HostTest, APollBesideAFullReadQueueReportsNoFrameThatIsNotThere) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.232.0.1/24");
    ASSERT_TRUE(d);
    constexpr int kReads = 16;
    // The threads' own descriptor: the close of d's below ends their reads all the same.
    const int fd = dup(d->fd);
    ASSERT_GE(fd, 0);
    std::vector<std::thread> readers;
    std::atomic<int> ended{0};
    for (int i = 0; i < kReads; ++i) {
        readers.emplace_back([&] {
            char buffer[2048];
            (void)!read(fd, buffer, sizeof(buffer));
            ++ended;
        });
    }
    ASSERT_TRUE(WaitFor([&] { return d->StatusText().find("IrpQ=[16,") != std::string::npos; }))
        << d->StatusText();

    pollfd p = {d->fd, POLLIN, 0};
    const int ready = poll(&p, 1, 500);
    EXPECT_EQ(ready, 0) << "revents " << p.revents << " with no frame sent: " << d->StatusText();
    if (ready == 1) {
        ASSERT_EQ(fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_NONBLOCK), 0);
        char buffer[2048];
        const ssize_t got = read(d->fd, buffer, sizeof(buffer));
        EXPECT_TRUE(got > 0 || errno == EAGAIN)
            << "the read after a POLLIN failed: " << std::strerror(errno);
    }
    EXPECT_EQ(ended.load(), 0);
    d->Close();  // ends the 16 reads
    for (auto& reader : readers)
        reader.join();
    close(fd);
    ExpectCleanStop(ns, host);
}

// The thread qevhost's only child runs in: qevhost itself, started by unshare --fork.
pid_t OnlyChildOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// A child process that opens `file` and puts four asynchronous reads in flight, then waits for
// a signal or, with `then_exec`, executes /bin/true. Its pid, or -1 when its reads did not go in.
pid_t ClientWithReadsInFlight(const std::string& file, bool then_exec) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t client = fork();
    if (client == 0) {
        int fd = open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        aio_context_t context = 0;
        static uint8_t buffers[4][4096] __attribute__((aligned(4096)));
        iocb controls[4] = {};
        iocb* list[4];
        for (int i = 0; i < 4; ++i) {
            controls[i].aio_fildes = uint32_t(fd);
            controls[i].aio_lio_opcode = IOCB_CMD_PREAD;
            controls[i].aio_buf = reinterpret_cast<uint64_t>(buffers[i]);
            controls[i].aio_nbytes = sizeof(buffers[i]);
            list[i] = &controls[i];
        }
        const char ok = fd >= 0 && syscall(SYS_io_setup, 4, &context) == 0 &&
                                syscall(SYS_io_submit, context, 4, list) == 4
                            ? 1
                            : 0;
        (void)!write(ready[1], &ok, 1);
        if (then_exec)
            execl("/bin/true", "true", static_cast<char*>(nullptr));
        for (;;)
            pause();
    }
    close(ready[1]);
    char ok = 0;
    const bool went_in = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!went_in && client > 0) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    return went_in ? client : -1;
}

// qevhost in a PID namespace of its own (a container, say) is told no process number for a
// client outside it, so it cannot tell when that client dies: it says so when such a client
// reads. A client killed with asynchronous reads waiting ends its exit with qevhost's stop.
TEST_F(HostTest, AReaderOutsideQevhostsPidNamespaceIsReportedAndEndsWithTheStop) {
    Namespace& ns = NewNamespace();
    const std::string guid = "{7E57AB1E-1D5A-4C0D-8E5A-00000000C0DE}";
    const std::string dir = TempPath("pidns-" + tag_);
    const std::string file = dir + "/" + guid + ".qev";
    std::vector<std::string> argv = ns.Enter();
    for (const auto& a :
         std::vector<std::string>{"unshare", "--pid", "--fork", QEVHOST_BINARY, "--name", guid,
                                  "--tap", "qevp" + tag_, "--dir", dir}) {
        argv.push_back(a);
    }
    Process host(argv, TempPath("pidns-" + tag_ + ".log"));
    struct stat st;
    ASSERT_TRUE(WaitFor([&] { return stat(file.c_str(), &st) == 0; })) << host.Log();
    const pid_t qevhost = OnlyChildOf(host.pid());
    ASSERT_GT(qevhost, 0);

    const pid_t client = ClientWithReadsInFlight(file, false);
    ASSERT_GT(client, 0) << "the client could not put its reads in flight";
    EXPECT_TRUE(WaitFor([&] { return host.LogHas("outside this PID namespace"); })) << host.Log();
    kill(client, SIGKILL);

    kill(qevhost, SIGTERM);
    int status = 0;
    EXPECT_TRUE(host.Wait(&status)) << host.Log();
    EXPECT_TRUE(WaitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, 10s))
        << "the killed client still waits in its exit after the stop";
    EXPECT_NE(host.Log().find("pool empty"), std::string::npos) << host.Log();
}

// A client starts another program (execve) with asynchronous reads still waiting: the kernel
// holds its exec until they complete, and /proc of that process answers nothing meanwhile. The
// reads are ended, so that the exec goes on, and qevhost still stops on SIGTERM.
TEST_F(HostTest, AClientThatExecutesWithReadsInFlightGoesOnAndLeavesQevhostStoppable) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    const pid_t client = ClientWithReadsInFlight(host.file(), true);
    ASSERT_GT(client, 0) << "the client could not put its reads in flight";
    int status = 0;
    const bool went_on = WaitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, 10s);
    EXPECT_TRUE(went_on) << "the client is still held in its exec";
    EXPECT_TRUE(went_on && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    host.process().Signal(SIGTERM);
    const bool stopped = host.process().Wait(&status, 10s);
    EXPECT_TRUE(stopped) << "qevhost did not stop on SIGTERM:\n" << host.Log();
    if (!stopped) {
        // Only the end of the connection ends the client's reads, and with them its exec.
        host.process().Signal(SIGKILL);
        host.process().Wait(&status, 10s);
        umount2(host.dir().c_str(), MNT_DETACH);
    }
    if (!went_on)
        waitpid(client, &status, 0);
    EXPECT_NE(host.Log().find("pool empty"), std::string::npos) << host.Log();
}

}  // namespace
}  // namespace qevtest
