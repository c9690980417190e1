// The control file under the shapes of real tunnel processes (a reader and a writer thread on
// one descriptor, several reads in flight, writes of any size), the control folder's mount
// across restarts and kills, and qevctl run as a tunnel: its peer, its media, its status.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "host/qevctl/device_aio.h"
#include "tests/host/host_fixture.h"

namespace qevtest {
namespace {

// ----- One descriptor, many threads

TEST_F(HostTest, AWriteReturnsWhileAReadWaitsOnTheSameDescriptor) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.224.0.1/24");
    ASSERT_TRUE(d);

    std::atomic<ssize_t> got{-2};
    std::thread reader([&] {
        char buffer[2048];
        got = read(d->fd, buffer, sizeof(buffer));
    });
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == 1; })) << d->StatusText();

    // The writer thread's call must not wait for the reader's.
    std::atomic<ssize_t> wrote{-2};
    Bytes frame = BroadcastFrame(60);
    long received = Counter(ns, host, "rx_packets");
    std::thread writer([&] { wrote = write(d->fd, frame.data(), frame.size()); });
    bool returned = WaitFor([&] { return wrote.load() != -2; }, 10s);
    EXPECT_TRUE(returned) << "the write waited for the read";
    EXPECT_EQ(wrote.load(), 60);
    EXPECT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") == received + 1; }));
    EXPECT_EQ(got.load(), -2) << "the read still waits";

    SendBroadcastPing(ns, "10.224.0");
    reader.join();
    writer.join();
    EXPECT_EQ(got.load(), 98);
    d->Close();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, SeveralReadsWaitInTheAdapterAtOnceAndTakeTheFramesInOrder) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.225.0.1/24");
    ASSERT_TRUE(d);

    constexpr int kReads = 16;  // the adapter's read queue
    std::vector<std::atomic<ssize_t>> lengths(kReads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReads; ++i) {
        lengths[i] = -2;
        readers.emplace_back([&, i] {
            std::vector<char> buffer(4096);
            lengths[i] = read(d->fd, buffer.data(), buffer.size());
        });
        // One at a time, so that the reads wait in the adapter in this order.
        ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == i + 1; }))
            << "read " << i + 1 << " never reached the adapter: " << d->StatusText();
    }
    // One more than the read queue holds is refused at once, and the others keep waiting.
    char spare[2048];
    errno = 0;
    EXPECT_EQ(read(d->fd, spare, sizeof(spare)), -1);
    EXPECT_EQ(errno, EIO);
    std::string status = d->StatusText();
    EXPECT_NE(status.find("/2336]"), std::string::npos) << status;
    EXPECT_EQ(WaitingReads(status), kReads) << status;
    // Frames of 100, 101, ... bytes of echo data: 142, 143, ... bytes each.
    for (int i = 0; i < kReads; ++i)
        SendBroadcastPing(ns, "10.225.0", 100 + i);
    for (auto& reader : readers)
        reader.join();
    for (int i = 0; i < kReads; ++i)
        EXPECT_EQ(lengths[i].load(), 142 + i) << "read " << i + 1;
    EXPECT_EQ(WaitingReads(d->StatusText()), 0);
    d->Close();
    ExpectCleanStop(ns, host);
}

// An event loop reads a non-blocking descriptor until EAGAIN: a read that finds no frame must
// say so, not wait for the next frame.
TEST_F(HostTest, ANonBlockingReadThatFindsNoFrameFailsWithEagainAndLeavesNothingWaiting) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenQuietNonBlocking(ns, host, "10.227.0.1/24");
    ASSERT_TRUE(d);
    char buffer[2048];
    // The errno of a read that should find nothing; a read that waits instead is let go by a
    // frame after a while, and fails the test.
    auto read_nothing = [&] {
        auto result = std::async(std::launch::async, [&] {
            return read(d->fd, buffer, sizeof(buffer)) < 0 ? errno : 0;
        });
        if (result.wait_for(5s) == std::future_status::ready)
            return result.get();
        ADD_FAILURE() << "a non-blocking read waited for a frame";
        SendBroadcastPing(ns, "10.227.0");
        result.wait();
        return -1;
    };
    EXPECT_EQ(read_nothing(), EAGAIN);
    std::string status = d->StatusText();
    EXPECT_NE(status.find("IrpQ=[0,1,16]"), std::string::npos)
        << "the read is left waiting: " << status;

    // Readable once a frame comes; the read takes it and the next finds none.
    SendBroadcastPing(ns, "10.227.0");
    pollfd p = {d->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    EXPECT_EQ(read_nothing(), EAGAIN);

    // A frame already in the adapter (queued, or in the read-ahead the poll left) is taken
    // without a poll.
    SendBroadcastPing(ns, "10.227.0");
    ASSERT_TRUE(WaitFor([&] { return d->StatusText().find("Tx=[2,") != std::string::npos; }))
        << d->StatusText();
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    d->Close();
    ExpectCleanStop(ns, host);
}

// An edge-triggered epoll loop asks about readiness only when told: every frame must tell it,
// also the one after a frame that a read took from the read-ahead.
TEST_F(HostTest, AnEdgeTriggeredEpollLoopIsToldOfEveryFrame) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenQuietNonBlocking(ns, host, "10.232.0.1/24");
    ASSERT_TRUE(d);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, d->fd, &interest), 0);
    for (int frame = 0; frame < 3; ++frame) {
        SendBroadcastPing(ns, "10.232.0");
        epoll_event ready{};
        ASSERT_EQ(epoll_wait(ep, &ready, 1, 10000), 1) << "not told of frame " << frame;
        // Read until EAGAIN, as such a loop does.
        char buffer[2048];
        EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
        EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    close(ep);
    d->Close();
    ExpectCleanStop(ns, host);
}

// A thread blocked in read(2) holds the file open in the kernel: a close by its process must
// end that read, or no release would ever come. (The reader uses a second descriptor of the
// same open file, so that no descriptor is closed under a call that uses it.)
TEST_F(HostTest, AReadWaitingWhileItsProcessClosesTheFileEnds) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.229.0.1/24");
    ASSERT_TRUE(d);
    const int second = dup(d->fd);
    ASSERT_GE(second, 0);
    std::atomic<ssize_t> got{-2};
    std::atomic<int> error{0};
    std::thread reader([&] {
        char buffer[2048];
        got = read(second, buffer, sizeof(buffer));
        error = errno;
    });
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == 1; })) << d->StatusText();
    d->Close();
    EXPECT_TRUE(WaitFor([&] { return got.load() != -2; }, 5s)) << "the read outlived the close";
    reader.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_EQ(error.load(), EINTR);
    close(second);
    EXPECT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; })) << "the device stayed open";
    ExpectCleanStop(ns, host);
}

// ----- Several requests in flight from one thread (AIO)

// The control file opened as qevctl run opens it: O_DIRECT, so that AIO is asynchronous.
std::unique_ptr<qevhost::AioSlots> AsyncSlots(int fd, unsigned depth, size_t size) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) != 0) {
        ADD_FAILURE() << "O_DIRECT: " << std::strerror(errno);
        return nullptr;
    }
    auto slots = std::make_unique<qevhost::AioSlots>(fd, depth, size);
    if (int error = slots->Setup()) {
        ADD_FAILURE() << "io_setup: " << std::strerror(error);
        return nullptr;
    }
    return slots;
}

// Waits for `count` completions, in the order they came.
std::vector<qevhost::AioSlots::Done> Completions(qevhost::AioSlots& slots, unsigned count) {
    std::vector<qevhost::AioSlots::Done> all, some;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (slots.Wait(1, 100 * 1000 * 1000, &some) > 0)
            all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

TEST_F(HostTest, AsyncReadsWaitInTheAdapterTogetherAndCompleteInFrameOrder) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.230.0.1/24");
    ASSERT_TRUE(d);
    constexpr unsigned kReads = 8;
    auto reads = AsyncSlots(d->fd, kReads, 4096);
    ASSERT_TRUE(reads);
    const unsigned slots[kReads] = {0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(reads->SubmitReads(slots, kReads), int(kReads));
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == int(kReads); }))
        << "one thread's reads all wait in the adapter: " << d->StatusText();

    // Frames of 142, 143, ... bytes, one after the other.
    for (unsigned i = 0; i < kReads; ++i)
        SendBroadcastPing(ns, "10.230.0", 100 + i);
    auto done = Completions(*reads, kReads);
    ASSERT_EQ(done.size(), kReads);
    for (unsigned i = 0; i < kReads; ++i) {
        EXPECT_EQ(done[i].result, 142 + int(i)) << "completion " << i + 1;
        const uint8_t* frame = reads->buffer(done[i].slot);
        EXPECT_EQ(frame[12] << 8 | frame[13], 0x0800) << "completion " << i + 1;
    }

    // Still in flight at the close, they end with it, and the device is free again.
    ASSERT_EQ(reads->SubmitReads(slots, kReads), int(kReads));
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) == int(kReads); }));
    d->Close();
    done = Completions(*reads, kReads);
    ASSERT_EQ(done.size(), kReads) << "reads outlived the close";
    for (const auto& one : done)
        EXPECT_EQ(one.result, -EINTR);
    EXPECT_TRUE(WaitFor([&] { return OpenError(host.file()) == 0; })) << "the device stayed open";
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, AsyncWritesAreIndicatedInTheOrderTheyWereIssued) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.231.0.1/24");
    ASSERT_TRUE(d);
    std::string capture = TempPath("order-" + tag_ + ".pcap");
    std::vector<std::string> argv = ns.Enter();
    // A short snapshot and a large buffer: with the default length the capture's ring holds
    // only a handful of frames, and a loaded machine that keeps tcpdump from running for a
    // moment loses whole rounds there, although the interface took every one.
    for (const char* a :
         {"tcpdump", "-n", "-U", "--immediate-mode", "-s", "128", "-B", "8192", "-i"})
        argv.push_back(a);
    for (const std::string& a : {host.tap(), std::string("-w"), capture, std::string("ether"),
                                 std::string("proto"), std::string("0x88b5")})
        argv.push_back(a);
    Process dump(argv, TempPath("order-" + tag_ + ".log"));
    ASSERT_TRUE(WaitFor([&] { return dump.LogHas("listening on"); })) << dump.Log();

    constexpr unsigned kWrites = 16;
    // Several rounds, so that writes queue up behind the one being served, whose frames
    // then reach the interface through another thread than the next ones' may.
    constexpr unsigned kRounds = 8;
    auto writes = AsyncSlots(d->fd, kWrites, 2048);
    ASSERT_TRUE(writes);
    long received = Counter(ns, host, "rx_packets");
    for (unsigned round = 0; round < kRounds; ++round) {
        // Each frame's length is its place; half go in one call, the others one by one.
        unsigned slots[kWrites];
        size_t lengths[kWrites];
        for (unsigned i = 0; i < kWrites; ++i) {
            Bytes frame = BroadcastFrame(60 + round * kWrites + i);
            std::copy(frame.begin(), frame.end(), writes->buffer(i));
            slots[i] = i;
            lengths[i] = frame.size();
        }
        ASSERT_EQ(writes->SubmitWrites(slots, lengths, kWrites / 2), int(kWrites / 2));
        for (unsigned i = kWrites / 2; i < kWrites; ++i)
            ASSERT_EQ(writes->SubmitWrites(&slots[i], &lengths[i], 1), 1);
        auto done = Completions(*writes, kWrites);
        ASSERT_EQ(done.size(), kWrites);
        for (const auto& one : done)
            EXPECT_EQ(one.result, 60 + int(round * kWrites + one.slot));
    }
    ASSERT_TRUE(
        WaitFor([&] { return Counter(ns, host, "rx_packets") >= received + kWrites * kRounds; }));
    // tcpdump writes each packet as it takes it (-U): the file is read until it holds them all,
    // as a loaded machine may keep tcpdump behind the interface for a while.
    auto lengths = [&] {
        std::vector<unsigned> seen;
        char error[PCAP_ERRBUF_SIZE];
        if (pcap_t* p = pcap_open_offline(capture.c_str(), error)) {
            pcap_pkthdr* h;
            const u_char* data;
            while (pcap_next_ex(p, &h, &data) == 1)
                seen.push_back(h->len);
            pcap_close(p);
        }
        return seen;
    };
    EXPECT_TRUE(WaitFor([&] { return lengths().size() >= kWrites * kRounds; }))
        << lengths().size() << " of " << kWrites * kRounds << " frames captured";
    dump.Signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(dump.Wait(&status));
    const std::vector<unsigned> seen = lengths();
    std::vector<unsigned> expected;
    for (unsigned i = 0; i < kWrites * kRounds; ++i)
        expected.push_back(60 + i);
    EXPECT_EQ(seen, expected);
    d->Close();
    ExpectCleanStop(ns, host);
}

// ----- Writes of any size

TEST_F(HostTest, AWriteLargerThanAFrameIsRefusedWholeAndNothingIsIndicated) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mtu", "65521"}});
    auto d = OpenConnected(ns, host, "10.226.0.1/24");
    ASSERT_TRUE(d);
    long received = Counter(ns, host, "rx_packets");
    std::string before = d->StatusText();

    // Just above the largest frame; above the mount's largest request, which the kernel would
    // split into pieces; and far above it.
    for (size_t size :
         {size_t(QEV_FRAME_MAX) + 1, size_t(1) << 20, (size_t(1) << 20) + 4096, size_t(5) << 20}) {
        Bytes frame = BroadcastFrame(size);
        errno = 0;
        EXPECT_EQ(write(d->fd, frame.data(), frame.size()), -1) << size;
        EXPECT_EQ(errno, EMSGSIZE) << size;
    }
    // The largest frame itself is taken whole.
    Bytes largest = BroadcastFrame(QEV_FRAME_MAX);
    EXPECT_EQ(write(d->fd, largest.data(), largest.size()), ssize_t(QEV_FRAME_MAX));
    EXPECT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") == received + 1; }))
        << "only the frame that fits is indicated";
    std::string after = d->StatusText();
    size_t at = after.find(" Rx=[");
    ASSERT_NE(at, std::string::npos) << after;
    EXPECT_EQ(after.substr(at, after.find(']', at) - at), " Rx=[1,0") << before << "\n" << after;
    d->Close();
    ExpectCleanStop(ns, host);
}

// The kernel hands a call larger than the mount's largest request (1 MiB) to the host as several
// requests at once when it comes through AIO; it is still one frame, or refused whole.
TEST_F(HostTest, AnAsyncCallLargerThanTheMountsLargestRequestIsStillOneFrame) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns, {{"--mtu", "65521"}});
    auto d = OpenConnected(ns, host, "10.227.0.1/24");
    ASSERT_TRUE(d);
    const unsigned slot[1] = {0};

    // A 4 MiB read takes one frame; the two behind it stay for the next reads.
    auto reads = AsyncSlots(d->fd, 1, 4 << 20);
    ASSERT_TRUE(reads);
    // On a failure, a piece left waiting ends with the close, before the slots wait for it.
    struct CloseFirst {
        Device& device;
        ~CloseFirst() { device.Close(); }
    } close_first{*d};
    ASSERT_EQ(reads->SubmitReads(slot, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return WaitingReads(d->StatusText()) >= 1; })) << d->StatusText();
    for (int i = 0; i < 3; ++i)
        SendBroadcastPing(ns, "10.227.0");
    auto done = Completions(*reads, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, 98);
    char buffer[2048];
    for (int i = 2; i <= 3; ++i) {
        pollfd p = {d->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "frame " << i << " was lost: " << d->StatusText();
        EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98) << "frame " << i;
    }

    // A write of 1 MiB and a page: its last piece, small enough for a frame, is refused too.
    auto writes = AsyncSlots(d->fd, 1, (1 << 20) + 4096);
    ASSERT_TRUE(writes);
    Bytes large = BroadcastFrame((1 << 20) + 4096);
    std::copy(large.begin(), large.end(), writes->buffer(0));
    const size_t length[1] = {large.size()};
    ASSERT_EQ(writes->SubmitWrites(slot, length, 1), 1);
    done = Completions(*writes, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, -EMSGSIZE);
    long received = Counter(ns, host, "rx_packets");
    Bytes frame = BroadcastFrame(100);
    ASSERT_EQ(write(d->fd, frame.data(), frame.size()), 100);
    ASSERT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") > received; }));
    std::string status = d->StatusText();
    EXPECT_NE(status.find(" Rx=[1,0]"), std::string::npos) << "only the small frame: " << status;
    d->Close();
    ExpectCleanStop(ns, host);
}

// ----- The control folder's mount

TEST_F(HostTest, AFolderInUseIsRefusedAndAKilledHostsMountIsClearedAtRestart) {
    Namespace& ns = NewNamespace();
    std::string dir = TempPath("shared-" + tag_);
    Host& first = StartHost(ns, {{}, false, dir});
    std::string qevctl = std::string(QEVCTL_BINARY) + " " + first.file() + " version";

    // A second host on the same folder: refused, naming the first; the first keeps working.
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "x", HostConfig{{}, false, dir}));
    Host& second = *hosts_.back();
    EXPECT_FALSE(second.Start());
    int status = 0;
    ASSERT_TRUE(second.process().Wait(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_TRUE(second.process().LogHas("in use by another qevhost (pid " +
                                        std::to_string(first.process().pid()) + ")"))
        << second.Log();
    EXPECT_EQ(ShOut(qevctl), "9.10.0");
    EXPECT_NE(Sh(ns.In("ip link show " + second.tap())), 0) << "no interface for the refused host";
    // The same folder through a link is the same folder.
    std::string link = TempPath("link-" + tag_);
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "l", HostConfig{{}, false, link}));
    Host& linked = *hosts_.back();
    EXPECT_FALSE(linked.Start());
    ASSERT_TRUE(linked.process().Wait(&status));
    EXPECT_TRUE(linked.process().LogHas("in use by another qevhost")) << linked.Log();
    unlink(link.c_str());
    EXPECT_EQ(ShOut(qevctl), "9.10.0");

    // Killed, the first leaves a dead mount; a restart on the folder clears it and serves.
    first.process().Signal(SIGKILL);
    ASSERT_TRUE(first.process().Wait(&status));
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "y", HostConfig{{}, false, dir}));
    Host& third = *hosts_.back();
    ASSERT_TRUE(third.Start()) << third.Log();
    EXPECT_EQ(ShOut(std::string(QEVCTL_BINARY) + " " + third.file() + " version"), "9.10.0");
    ExpectCleanStop(ns, third);
    EXPECT_FALSE(MountedAt(dir)) << "the clean stop left a mount";

    // A folder that holds a file is refused: the file would be hidden while the host runs.
    const std::string kept = dir + "/kept.txt";
    { std::ofstream(kept) << "x"; }
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "z", HostConfig{{}, false, dir}));
    Host& fourth = *hosts_.back();
    EXPECT_FALSE(fourth.Start());
    ASSERT_TRUE(fourth.process().Wait(&status));
    EXPECT_TRUE(fourth.process().LogHas("it is not empty")) << fourth.Log();
    EXPECT_FALSE(MountedAt(dir));
    EXPECT_EQ(unlink(kept.c_str()), 0) << "the file is gone";
}

TEST_F(HostTest, AHostInAPrivateMountNamespaceSaysHowToRunIt) {
    Namespace& ns = NewNamespace();
    std::string dir = TempPath("private-" + tag_);
    Process p({"ip", "netns", "exec", ns.name(), QEVHOST_BINARY, "--name",
               "{6F1E0C2A-1B2C-4D3E-8F40-5A6B7C8D9E0F}", "--tap", "qp" + tag_, "--dir", dir},
              TempPath("private-" + tag_ + ".log"));
    ASSERT_TRUE(WaitFor([&] { return p.LogHas("control file") || !p.Running(); })) << p.Log();
    EXPECT_TRUE(p.LogHas("mount namespace of its own")) << p.Log();
    EXPECT_TRUE(p.LogHas("nsenter --net=/run/netns/")) << p.Log();
    p.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(p.Wait(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.Log();
    rmdir(dir.c_str());
}

// ----- qevctl run as a tunnel

// Sends one datagram from a socket bound to `from` (ADDR:PORT) in the namespace.
void SendDatagram(const Namespace& ns, const std::string& from_address, int from_port,
                  const std::string& to_address, int to_port, size_t length) {
    std::string script =
        "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.bind((\"" +
        from_address + "\", " + std::to_string(from_port) +
        ")); f = b\"\\xff\" * 6 + b\"\\x00\\xff\\x77\\x00\\x00\\x01\\x88\\xb5\" "
        "+ b\"\\x5a\" * " +
        std::to_string(length - 14) + "; s.sendto(f, (\"" + to_address + "\", " +
        std::to_string(to_port) + "))";
    ASSERT_EQ(Sh("ip netns exec " + ns.name() + " python3 -c '" + script + "'"), 0) << script;
}

TEST_F(HostTest, WithAPeerGivenDatagramsFromOtherAddressesAreDropped) {
    if (Sh("command -v python3") != 0)
        GTEST_SKIP() << "needs python3";
    Namespace& a = NewNamespace();
    Namespace& b = NewNamespace();
    ASSERT_TRUE(JoinByVeth(a, b, "10.227.9"));
    Host& host = StartHost(a);
    ASSERT_EQ(Sh(a.In("ip link set " + host.tap() + " up")), 0);
    Ctl& ctl =
        StartCtl(a, host, {"--udp-listen", "10.227.9.1:7001", "--udp-peer", "10.227.9.2:7001"});
    ASSERT_TRUE(WaitFor([&] { return host.Carrier() == 1; })) << "run brings the media up";

    long received = Counter(a, host, "rx_packets");
    SendDatagram(b, "10.227.9.2", 7002, "10.227.9.1", 7001, 60);  // the peer's host, another port
    SendDatagram(a, "10.227.9.1", 7003, "10.227.9.1", 7001, 60);  // another address
    SendDatagram(b, "10.227.9.2", 7001, "10.227.9.1", 7001, 61);  // the peer
    ASSERT_TRUE(WaitFor([&] { return Counter(a, host, "rx_packets") >= received + 1; }));
    // SIGUSR1 prints the status text while it runs.
    ctl.process().Signal(SIGUSR1);
    EXPECT_TRUE(WaitFor([&] { return ctl.process().LogHas("State="); })) << ctl.Log();
    ASSERT_TRUE(ctl.Stop()) << ctl.Log();
    EXPECT_EQ(Counter(a, host, "rx_packets"), received + 1) << "only the peer's frame";
    EXPECT_TRUE(ctl.process().LogHas("3 received over UDP (2 from other addresses dropped)"))
        << ctl.Log();
    ExpectCleanStop(a, host);
}

// The datagrams the kernel dropped at the socket bound to `port` in the namespace.
long SocketDrops(const Namespace& ns, int port) {
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X ", port);
    std::istringstream table(ShOut(ns.In("cat /proc/net/udp")));
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(local) == std::string::npos || line.find(local) > 30)
            continue;
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        return std::atol(last.c_str());
    }
    return -1;
}

// The count of the last "N lost at the UDP socket" in a log, -1 when there is none.
long LastLost(const std::string& log) {
    const std::string what = " lost at the UDP socket";
    size_t at = log.rfind(what);
    if (at == std::string::npos)
        return -1;
    size_t start = log.rfind(' ', at - 1);
    return std::atol(log.c_str() + (start == std::string::npos ? 0 : start + 1));
}

TEST_F(HostTest, DatagramsTheTunnelsSocketHadNoRoomForAreCountedAsLost) {
    if (Sh("command -v python3") != 0)
        GTEST_SKIP() << "needs python3";
    Namespace& a = NewNamespace();
    Namespace& b = NewNamespace();
    ASSERT_TRUE(JoinByVeth(a, b, "10.226.9"));
    Host& host = StartHost(a);
    ASSERT_EQ(Sh(a.In("ip link set " + host.tap() + " up")), 0);
    Ctl& ctl =
        StartCtl(a, host, {"--udp-listen", "10.226.9.1:7001", "--udp-peer", "10.226.9.2:7001"});
    ctl.process().Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return LastLost(ctl.Log()) == 0; })) << ctl.Log();

    // While the tunnel takes nothing, far more than its socket's buffer holds arrives.
    ctl.process().Signal(SIGSTOP);
    const std::string burst =
        "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.bind((\"10.226.9.2\", 7001)); "
        "f = b\"\\xff\" * 6 + b\"\\x00\\xff\\x77\\x00\\x00\\x01\\x88\\xb5\" + b\"\\x5a\" * 1386; "
        "[s.sendto(f, (\"10.226.9.1\", 7001)) for _ in range(20000)]";
    ASSERT_EQ(Sh("ip netns exec " + b.name() + " python3 -c '" + burst + "'"), 0) << burst;
    ctl.process().Signal(SIGCONT);

    // Its status tells what the kernel counted at the socket, once the burst has been taken.
    long dropped = -1;
    EXPECT_TRUE(WaitFor([&] {
        dropped = SocketDrops(a, 7001);
        ctl.process().Signal(SIGUSR1);
        return dropped > 0 && LastLost(ctl.Log()) == dropped;
    })) << "the socket dropped "
        << dropped << "\n"
        << ctl.Log();
    ASSERT_GT(dropped, 0) << "the burst fitted the socket's buffer";
    ASSERT_TRUE(ctl.Stop()) << ctl.Log();
    const std::string log = ctl.Log();
    EXPECT_EQ(LastLost(log.substr(log.rfind("frames read"))), dropped) << log;
    EXPECT_EQ(SocketDrops(a, 7001), -1) << "the socket is closed";
    ExpectCleanStop(a, host);
}

// The processor time a process has spent so far, in clock ticks.
long ProcessorTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

TEST_F(HostTest, AnIdleTunnelSpendsNoProcessorTime) {
    if (Sh("command -v python3") != 0)
        GTEST_SKIP() << "needs python3";
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    BringUp(ns, host, "10.223.0.1/24");
    Ctl& ctl =
        StartCtl(ns, host, {"--udp-listen", "127.0.0.1:7001", "--udp-peer", "127.0.0.1:7002"});
    ASSERT_TRUE(WaitUntilUp(ns, host));

    // Frames both ways first, so that whatever keeps a thread awake while frames flow has
    // run: broadcasts out through the tunnel, frames from the peer in.
    Sh(ns.In("ping -b -q -c 100 -i 0.002 -W 1 10.223.0.255"));
    long written = Counter(ns, host, "rx_packets");
    const std::string burst =
        "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.bind((\"127.0.0.1\", 7002)); "
        "f = b\"\\xff\" * 6 + b\"\\x00\\xff\\x77\\x00\\x00\\x01\\x88\\xb5\" + b\"\\x5a\" * 100; "
        "[s.sendto(f, (\"127.0.0.1\", 7001)) for _ in range(300)]";
    ASSERT_EQ(Sh("ip netns exec " + ns.name() + " python3 -c '" + burst + "'"), 0) << burst;
    ASSERT_TRUE(WaitFor([&] { return Counter(ns, host, "rx_packets") >= written + 300; }))
        << ctl.Log();

    // Then nothing: the tunnel's processes sleep. A thread left spinning would take the whole
    // second; the time counted is what each process spent, whatever else the machine runs.
    const pid_t processes[] = {host.process().pid(), ctl.process().pid()};
    long before = 0, after = 0;
    for (pid_t p : processes)
        before += ProcessorTicks(p);
    std::this_thread::sleep_for(1s);
    for (pid_t p : processes)
        after += ProcessorTicks(p);
    EXPECT_LE(after - before, sysconf(_SC_CLK_TCK) / 20) << "ticks over an idle second";
    ASSERT_TRUE(ctl.Stop()) << ctl.Log();
    ExpectCleanStop(ns, host);
}

TEST_F(HostTest, QevctlSaysWhatIsWrongWithTheFileOrTheDevice) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    std::string plain = TempPath("plain-" + tag_);
    { std::ofstream(plain) << "x"; }
    std::string out;
    EXPECT_NE(Sh(std::string(QEVCTL_BINARY) + " " + plain + " status", &out), 0);
    EXPECT_NE(out.find("is not a qev control file"), std::string::npos) << out;
    unlink(plain.c_str());

    // While a run holds the device, a query says how to see the status instead.
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    Ctl& ctl = StartCtl(ns, host, {"--media", "down"});
    EXPECT_NE(Sh(std::string(QEVCTL_BINARY) + " " + host.file() + " status", &out), 0);
    EXPECT_NE(out.find("already open"), std::string::npos) << out;
    EXPECT_NE(out.find("SIGUSR1"), std::string::npos) << out;
    EXPECT_EQ(host.Carrier(), 0) << "--media down keeps the carrier off";

    // qevhost stops under the running tunnel: it says so, and nothing stranger.
    ExpectCleanStop(ns, host);
    int status = 0;
    ASSERT_TRUE(ctl.process().Wait(&status)) << ctl.Log();
    EXPECT_TRUE(ctl.process().LogHas("the control file went away (qevhost stopped)")) << ctl.Log();
    EXPECT_FALSE(ctl.process().LogHas("failed")) << ctl.Log();
    EXPECT_FALSE(ctl.process().LogHas("abort")) << ctl.Log();
}

}  // namespace
}  // namespace qevtest
