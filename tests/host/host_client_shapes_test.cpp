// The control file under client shapes that reach its less travelled rules: several threads
// with asynchronous reads larger than the mount's largest request, a poll beside a full read
// queue, a client outside qevhost's PID namespace, a client that executes a program or
// destroys its AIO context with reads in flight, reads that fill the kernel's page cache,
// asynchronous calls at running offsets, and what the kernel answers for the file itself.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/if_packet.h>
#include <linux/userfaultfd.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "host/qevctl/device_aio.h"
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

// A child process that opens `file`, puts `reads` asynchronous reads of a page each in flight
// (at most 8), tells the parent whether they went in, and then runs `then` with their context;
// `then` does not return. The child's pid, or -1 (the child gone) when its reads did not go in.
pid_t ClientWithReads(const std::string& file, int reads,
                      const std::function<void(aio_context_t*)>& then) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t client = fork();
    if (client == 0) {
        int fd = open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        static aio_context_t context = 0;
        static uint8_t buffers[8][4096] __attribute__((aligned(4096)));
        iocb controls[8] = {};
        iocb* list[8];
        for (int i = 0; i < reads; ++i) {
            controls[i].aio_fildes = uint32_t(fd);
            controls[i].aio_lio_opcode = IOCB_CMD_PREAD;
            controls[i].aio_buf = reinterpret_cast<uint64_t>(buffers[i]);
            controls[i].aio_nbytes = sizeof(buffers[i]);
            list[i] = &controls[i];
        }
        const char ok = fd >= 0 && syscall(SYS_io_setup, reads, &context) == 0 &&
                                syscall(SYS_io_submit, context, reads, list) == reads
                            ? 1
                            : 0;
        (void)!write(ready[1], &ok, 1);
        then(&context);
        _exit(0);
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

// A child process that opens `file` and puts four asynchronous reads in flight, then waits for
// a signal or, with `then_exec`, executes /bin/true. Its pid, or -1 when its reads did not go in.
pid_t ClientWithReadsInFlight(const std::string& file, bool then_exec) {
    return ClientWithReads(file, 4, [then_exec](aio_context_t*) {
        if (then_exec)
            execl("/bin/true", "true", static_cast<char*>(nullptr));
        for (;;)
            pause();
    });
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

// ----- Reads that are not a process's own call

// What a child process does with the control file it inherited: it exits 0 when the call
// failed as it should, 1 when it returned data, 3 when it failed otherwise; or SIGBUS kills it.
struct ForeignRead {
    const char* name;
    int (*call)(int fd);
    bool sigbus;  // it ends with SIGBUS
};

int FailedWith(int expected) {
    return errno == expected ? 0 : 3;
}

int TouchAPrivateMapping(int fd) {
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return 3;
    (void)*static_cast<volatile uint8_t*>(map);
    return 1;
}

int MapShared(int fd) {
    return mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED ? FailedWith(ENODEV) : 1;
}

int SendfileToAPipe(int fd) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return 2;
    return sendfile(pipe_ends[1], fd, nullptr, 4096) < 0 ? FailedWith(EINVAL) : 1;
}

int SpliceToAPipe(int fd) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return 2;
    return splice(fd, nullptr, pipe_ends[1], nullptr, 4096, 0) < 0 ? FailedWith(EINVAL) : 1;
}

// The kernel's read-ahead runs on after the call returns; only the frame check can tell.
int ReadAhead(int fd) {
    return readahead(fd, 0, 131072) == 0 ? 0 : 3;
}

// The kernel fills its page cache from the file for a private mapping, a splice, a sendfile
// and a read-ahead; those reads, not any process's own, take no frame: they fail (the
// mapping's touch with SIGBUS) at once, and every frame reaches the process's own read.
TEST_F(HostTest, ReadsForThePageCacheFailAtOnceAndTakeNoFrame) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.233.0.1/24");
    ASSERT_TRUE(d);
    const ForeignRead cases[] = {
        {"a read-ahead", ReadAhead, false},
        {"a private mapping's first touch", TouchAPrivateMapping, true},
        {"a shared mapping", MapShared, false},
        {"a sendfile to a pipe", SendfileToAPipe, false},
        {"a splice to a pipe", SpliceToAPipe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        if (child == 0) {
            // The default action of SIGBUS (a sanitizer takes it otherwise), with no core.
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigaction(SIGBUS, &default_action, nullptr);
            _exit(c.call(d->fd));
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
        EXPECT_TRUE(ended) << "the call waits for a frame";
        if (!ended) {
            SendBroadcastPing(ns, "10.233.0");  // lets it go, with a frame of its own
            waitpid(child, &status, 0);
        }
        if (c.sigbus)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

        SendBroadcastPing(ns, "10.233.0");
        pollfd p = {d->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the frame was taken: " << d->StatusText();
        char buffer[2048];
        EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    }
    d->Close();
    ExpectCleanStop(ns, host);
}

// ----- A process that destroys its AIO context with reads waiting

struct AioDestroy {
    const char* name;
    bool in_a_thread;  // else in the process's only thread
    bool killed;       // SIGKILLed while it waits in io_destroy
};

void* DestroyContext(void* context) {
    syscall(SYS_io_destroy, *static_cast<aio_context_t*>(context));
    return nullptr;
}

// A child that opens `file`, puts 8 asynchronous reads in flight and destroys their context;
// it exits 0 once io_destroy returned. Its pid, or -1 when its reads did not go in.
pid_t ClientThatDestroysItsContext(const std::string& file, bool in_a_thread) {
    return ClientWithReads(file, 8, [in_a_thread](aio_context_t* context) {
        if (!in_a_thread) {
            DestroyContext(context);
            _exit(0);
        }
        pthread_t destroyer;
        if (pthread_create(&destroyer, nullptr, DestroyContext, context) != 0)
            _exit(2);
        pthread_join(destroyer, nullptr);
        _exit(0);
    });
}

// "Wait with a timeout, then destroy the context": io_destroy waits, unkillably, for every read
// of the context, and nothing but qevhost can end them. They end within moments, whether the
// process goes on or is killed meanwhile, and the device is free again.
TEST_F(HostTest, AProcessThatDestroysItsAioContextWithReadsWaitingGoesOnOrDies) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    const AioDestroy cases[] = {
        {"destroyed in a thread, then killed", true, true},
        {"destroyed in its only thread, then killed", false, true},
        {"destroyed in a thread, and the process goes on", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t client = ClientThatDestroysItsContext(host.file(), c.in_a_thread);
        ASSERT_GT(client, 0) << "the client could not put its reads in flight";
        int status = 0;
        bool ended = false;
        const bool destroying = WaitFor([&] {
            ended = waitpid(client, &status, WNOHANG) == client;
            return ended || SomeThreadBlockedIn(client, SYS_io_destroy);
        });
        EXPECT_TRUE(destroying) << "the client never reached io_destroy";
        if (c.killed && !ended)
            kill(client, SIGKILL);
        if (!ended)
            ended = WaitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, 10s);
        EXPECT_TRUE(ended) << "the client still waits for its reads";
        if (!ended) {
            // Only qevhost's stop ends the reads then.
            host.process().Signal(SIGTERM);
            waitpid(client, &status, 0);
            return;
        }
        if (c.killed)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; }))
            << "the device stayed open";
    }
    const std::string text = StatusOf(host.file());
    EXPECT_NE(text.find("IrpQ=[0,"), std::string::npos) << text;
    ExpectCleanStop(ns, host);
}

// ----- Asynchronous calls at offsets of the caller's choosing

// AIO calls of one thread, one at a time, at the offsets it gives, from one page-aligned
// buffer: the kernel splits a call only at the mount's largest request.
class OffsetAio {
  public:
    OffsetAio(int fd, size_t size) : fd_(fd), size_(size) {
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        buffer_ = memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
        if (buffer_ && syscall(SYS_io_setup, 1, &context_) != 0)
            context_ = 0;
    }
    ~OffsetAio() {
        if (context_)
            syscall(SYS_io_destroy, context_);
        if (buffer_)
            munmap(buffer_, size_);
    }
    bool ok() const { return buffer_ && context_; }
    uint8_t* buffer() { return buffer_; }

    bool Submit(bool write, off_t offset, size_t size) {
        control_ = {};
        control_.aio_fildes = uint32_t(fd_);
        control_.aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
        control_.aio_buf = reinterpret_cast<uint64_t>(buffer_);
        control_.aio_nbytes = size;
        control_.aio_offset = offset;
        iocb* list[1] = {&control_};
        return syscall(SYS_io_submit, context_, 1, list) == 1;
    }
    // The result of the call in flight (bytes or -errno); nullopt when it did not end within
    // `timeout`.
    std::optional<int64_t> Result(std::chrono::milliseconds timeout) {
        io_event event{};
        timespec wait = {time_t(timeout.count() / 1000), long(timeout.count() % 1000) * 1000000};
        if (syscall(SYS_io_getevents, context_, 1, 1, &event, &wait) != 1)
            return std::nullopt;
        return event.res;
    }
    // Whether the call in flight has ended, without taking its result.
    bool Ended() {
        const auto* ring = reinterpret_cast<const volatile uint32_t*>(context_);
        return ring[2] != ring[3];  // the completion ring's head and tail
    }

  private:
    const int fd_;
    const size_t size_;
    uint8_t* buffer_ = nullptr;
    aio_context_t context_ = 0;
    iocb control_{};
};

struct RunningCall {
    bool write;
    size_t size;
    int64_t result;  // a read takes the one 98-byte frame sent for it
};

struct RunningCalls {
    const char* name;
    std::vector<RunningCall> calls;  // at offsets 0, then each where the one before it ended
};

// Calls at running offsets, one thread's, each of its own: a call below the mount's largest
// request is never a piece of a split call, nor is the call after the last piece of one.
TEST_F(HostTest, AsyncCallsAtRunningOffsetsAreEachACallOfTheirOwn) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mtu", "65521"}});
    auto d = OpenConnected(ns, host, "10.234.0.1/24");
    ASSERT_TRUE(d);
    ASSERT_EQ(fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_DIRECT), 0);
    constexpr size_t kMiB = 1 << 20;
    constexpr int64_t kRefused = -EMSGSIZE;
    const RunningCalls cases[] = {
        {"reads of 64 KiB", {{false, 65536, 98}, {false, 65536, 98}, {false, 65536, 98}}},
        {"reads just below the largest request",
         {{false, kMiB - 8192, 98}, {false, kMiB - 8192, 98}, {false, kMiB - 8192, 98}}},
        {"a split read, then reads of 64 KiB",
         {{false, kMiB + 100, 98}, {false, 65536, 98}, {false, 65536, 98}}},
        {"a refused write of 64 KiB, then frames",
         {{true, 65536, kRefused}, {true, 100, 100}, {true, 100, 100}}},
        {"a refused split write, then frames",
         {{true, kMiB + 4096, kRefused}, {true, 100, 100}, {true, 100, 100}}},
    };
    // On a failure, a call left waiting ends with the close, before the context goes.
    struct CloseFirst {
        Device& device;
        ~CloseFirst() { device.Close(); }
    } close_first{*d};
    Bytes frame = BroadcastFrame(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OffsetAio aio(d->fd, kMiB + 4096);
        ASSERT_TRUE(aio.ok());
        std::copy(frame.begin(), frame.end(), aio.buffer());
        off_t offset = 0;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const RunningCall& call = c.calls[i];
            SCOPED_TRACE("call " + std::to_string(i + 1) + " at offset " + std::to_string(offset));
            const long received = Counter(ns, host, "rx_packets");
            ASSERT_TRUE(aio.Submit(call.write, offset, call.size)) << std::strerror(errno);
            if (!call.write) {
                ASSERT_TRUE(WaitFor([&] {
                    return aio.Ended() || WaitingReads(d->StatusText()) == 1;
                })) << d->StatusText();
                if (!aio.Ended())
                    SendBroadcastPing(ns, "10.234.0");
            }
            const auto result = aio.Result(10s);
            ASSERT_TRUE(result.has_value()) << "the call never ended: " << d->StatusText();
            EXPECT_EQ(*result, call.result);
            if (call.write && call.result > 0) {
                EXPECT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") > received; }))
                    << "the frame was not indicated";
            }
            offset += off_t(call.size);
        }
        EXPECT_EQ(WaitingReads(d->StatusText()), 0) << d->StatusText();
    }
    d->Close();
    ExpectCleanStop(ns, host);
}

// ----- Split calls of many threads

// A userfaultfd over part of a buffer: the kernel's copy into that part waits until the test
// lets it go.
class HeldPages {
  public:
    HeldPages(uint8_t* start, size_t length) : start_(start), length_(length) {
        fd_ = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        uffdio_api api = {UFFD_API, 0, 0};
        uffdio_register hold = {
            {reinterpret_cast<uint64_t>(start), length}, UFFDIO_REGISTER_MODE_MISSING, 0};
        if (fd_ >= 0 &&
            (ioctl(fd_, UFFDIO_API, &api) != 0 || ioctl(fd_, UFFDIO_REGISTER, &hold) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~HeldPages() {
        Release();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Whether a thread waits on the held pages, within `timeout`.
    bool Waited(std::chrono::milliseconds timeout) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) != 1)
            return false;
        uffd_msg message;
        return read(fd_, &message, sizeof(message)) == ssize_t(sizeof(message)) &&
               message.event == UFFD_EVENT_PAGEFAULT;
    }
    // Fills the held pages with zeros, which lets their waiters go.
    void Release() {
        if (fd_ < 0 || released_)
            return;
        released_ = true;
        std::vector<uint8_t> zeros(length_);
        uffdio_copy copy = {reinterpret_cast<uint64_t>(start_),
                            reinterpret_cast<uint64_t>(zeros.data()), length_, 0, 0};
        ioctl(fd_, UFFDIO_COPY, &copy);
    }

  private:
    uint8_t* const start_;
    const size_t length_;
    int fd_ = -1;
    bool released_ = false;
};

// One thread's 2 MiB read is split into two pieces; its second piece waits to go out (the
// kernel is still pinning its pages) while a hundred other short-lived threads each make a
// 2 MiB read of their own. The first thread's call is still one frame: its second piece, when
// it comes, is not served as a read of its own, which would take the next frame into the
// buffer 1 MiB in, lost to the caller.
TEST_F(HostTest, ASplitCallStaysOneFrameWhileManyOtherThreadsMakeSplitCalls) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.235.0.1/24");
    ASSERT_TRUE(d);
    ASSERT_EQ(fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_DIRECT), 0);
    constexpr size_t kMiB = 1 << 20;
    OffsetAio held(d->fd, 2 * kMiB);
    ASSERT_TRUE(held.ok());
    std::memset(held.buffer(), 0, kMiB);  // the first piece's pages are there
    HeldPages pages(held.buffer() + kMiB, kMiB);
    if (!pages.ok())
        GTEST_SKIP() << "needs userfaultfd: " << std::strerror(errno);
    struct CloseFirst {
        Device& device;
        HeldPages& pages;
        ~CloseFirst() {
            pages.Release();
            device.Close();
        }
    } close_first{*d, pages};

    std::atomic<bool> submitted{false};
    std::thread first([&] { submitted = held.Submit(false, 0, 2 * kMiB); });
    ASSERT_TRUE(pages.Waited(10s)) << "the second piece never waited for its pages";
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == 1; })) << d->StatusText();

    // The others find no frame (non-blocking), so that only the first thread's read waits.
    const int flags = fcntl(d->fd, F_GETFL);
    ASSERT_EQ(fcntl(d->fd, F_SETFL, flags | O_NONBLOCK), 0);
    std::atomic<int> failed{0};
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::thread> others;
        for (int i = 0; i < 10; ++i) {
            others.emplace_back([&] {
                OffsetAio aio(d->fd, 2 * kMiB);
                if (!aio.ok() || !aio.Submit(false, 0, 2 * kMiB)) {
                    ++failed;
                    return;
                }
                const auto result = aio.Result(10s);
                if (!result || *result != -EAGAIN)
                    ++failed;
            });
        }
        for (auto& other : others)
            other.join();
    }
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(fcntl(d->fd, F_SETFL, flags), 0);

    pages.Release();
    first.join();
    ASSERT_TRUE(submitted.load());
    SendBroadcastPing(ns, "10.235.0", 56);  // 98 bytes: the first thread's
    SendBroadcastPing(ns, "10.235.0", 57);  // 99 bytes: the next read's
    const auto result = held.Result(10s);
    ASSERT_TRUE(result.has_value()) << d->StatusText();
    EXPECT_EQ(*result, 98);
    pollfd p = {d->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the next frame was lost: " << d->StatusText();
    char buffer[2048];
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 99);
    d->Close();
    ExpectCleanStop(ns, host);
}

// ----- What the kernel answers for the file

// The kernel answers FIONREAD for a file from its size, before qevhost sees the call: the
// answer is no count of bytes (negative), never one a read would not return, and a frame
// waiting stays for the read. A write with O_APPEND is a frame like any other.
TEST_F(HostTest, AnAppendingWriteIsAFrameAndFionreadClaimsNoBytes) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.236.0.1/24");
    ASSERT_TRUE(d);
    int count = 0;
    ASSERT_EQ(ioctl(d->fd, FIONREAD, &count), 0) << std::strerror(errno);
    EXPECT_LT(count, 0);

    ASSERT_EQ(fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_APPEND), 0);
    const long received = Counter(ns, host, "rx_packets");
    Bytes frame = BroadcastFrame(60);
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(write(d->fd, frame.data(), frame.size()), 60) << std::strerror(errno);
    }
    EXPECT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") == received + 3; }))
        << d->StatusText();

    SendBroadcastPing(ns, "10.236.0");
    ASSERT_TRUE(WaitFor([&] { return d->StatusText().find("PktQ=[1,") != std::string::npos; }))
        << d->StatusText();
    ASSERT_EQ(ioctl(d->fd, FIONREAD, &count), 0) << std::strerror(errno);
    EXPECT_LT(count, 0) << "after appended writes";
    char buffer[2048];
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    d->Close();
    ExpectCleanStop(ns, host);
}

}  // namespace
}  // namespace qevtest
