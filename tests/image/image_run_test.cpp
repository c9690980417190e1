// The tests' own x64 image, run: calls out to imported services and back in, structured
// exceptions from a service's fault and from the image's own accesses landing in its __except
// blocks with its frames' registers, __finally blocks on the way, CR8 served from the emulated
// IRQL, the small stack's guard, and what no handler takes reported and abandoned.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cmath>
#include <functional>
#include <thread>

#include "image_fixture.h"
#include "platform/machine.h"
#include "platform/src/image/exports.h"
#include "platform/src/image/image_call.h"
#include "platform/src/machine_impl.h"
#include "test_image/routines.h"
#include "tests/support/image_run_fixture.h"

namespace qev::test {
namespace {

using image::CallImageRoutine;
using image::ImageCallResult;
using image::PeImage;

// ----- the services of the tests' module, QEVTEST.SYS, as the image calls them

thread_local uintptr_t t_sum_caller = 0;
// What TestSum6 does besides, for tests of what a service sees of its caller.
thread_local std::function<void()> t_in_sum;
thread_local std::string t_callback_report;
int32_t g_test_data = 0;

extern "C" QEV_MS_ABI int64_t TestSum6(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e,
                                       int64_t f) {
    t_sum_caller = image::ImageCaller();
    if (t_in_sum) {
        t_in_sum();
    }
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

extern "C" QEV_MS_ABI void TestRaise(uint32_t kind) {
    if (kind != 0) {
        throw PlatformFault{"the test's service faults"};
    }
}

extern "C" QEV_MS_ABI int64_t TestCallBack(void* routine, int64_t argument) {
    ImageCallResult call = CallImageRoutine(routine, argument);
    t_callback_report = call.report;
    return call.completed ? int64_t(call.value) : -1;
}

extern "C" QEV_MS_ABI KIRQL TestObserveIrql() {
    return KeGetCurrentIrql();
}

std::optional<image::ImportTarget> TestServices(const std::string& module,
                                                const std::string& name) {
    if (strcasecmp(module.c_str(), "qevtest.sys") != 0) {
        // The kernel's routines the image calls (memcpy), from the emulation's own table.
        return image::EmulationExports()(module, name);
    }
    if (name == "TestSum6")
        return image::ImportTarget{reinterpret_cast<void*>(&TestSum6), false};
    if (name == "TestRaise")
        return image::ImportTarget{reinterpret_cast<void*>(&TestRaise), false};
    if (name == "TestCallBack") {
        return image::ImportTarget{reinterpret_cast<void*>(&TestCallBack), false};
    }
    if (name == "TestObserveIrql") {
        return image::ImportTarget{reinterpret_cast<void*>(&TestObserveIrql), false};
    }
    if (name == "TestData")
        return image::ImportTarget{&g_test_data, true};
    return std::nullopt;
}

int64_t Sum6(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
// What SumTwice returns.
int64_t SumTwice(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
    return Sum6(a, b, c, d, e, f) * 1000 + Sum6(f, e, d, c, b, a * 2) + a * b;
}

struct FaultSeen {
    uint32_t code;
    uint32_t flags;
    uint64_t address;
    uint32_t parameters;
    uint64_t information0;
    uint64_t information1;
    uint64_t context_rip;
    uint64_t context_rsp;
};

class ImageRun : public ImageRunFixture<TestImageRoutine, kRoutineCount> {
  protected:
    ImageRun()
        : ImageRunFixture("x64", TestServices,
                          "the image runs on a stack of its own and its unwinder leaves frames "
                          "that the sanitizers' bookkeeping cannot follow: run in the normal "
                          "build") {}
};

TEST_F(ImageRun, TheEntryPointHandsOutItsRoutinesThroughRelocatedData) {
    const char* names[kRoutineCount] = {"SumTwice",          "GuardedRaise",   "GuardedRead",
                                        "GuardedWrite",      "NestedScopes",   "DeepFrames",
                                        "ReadIrql",          "RaiseLowerIrql", "Cr8RegisterForms",
                                        "Privileged",        "Recurse",        "CallsUnguarded",
                                        "ThroughCallBack",   "Relocated",      "ReadData",
                                        "ContinueAfterFix",  "FaultingFilter", "Divide",
                                        "CallBackUnguarded", "GuardedMemory",  "UnguardedCopy"};
    for (int i = 0; i < kRoutineCount; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(routines_[i]), image_->FindSymbol(names[i]))
            << names[i];
    }
    EXPECT_GT(image_->relocations_applied(), size_t(kRoutineCount));
    EXPECT_EQ(Value(kRelocated), 100 + 20 + 42);
}

TEST_F(ImageRun, ImportedCallsCarryStackArgumentsAndKeepTheImagesRegisters) {
    // a and b are kept across both calls.
    EXPECT_EQ(Value(kSumTwice, 1, 2, 3, 4, 5, 6), SumTwice(1, 2, 3, 4, 5, 6));
    EXPECT_TRUE(Within(t_sum_caller, "SumTwice")) << NameOf(t_sum_caller);
    EXPECT_EQ(image::ImageCaller(), 0u) << "no call out of the image is in progress";
    // A data import: the image writes and reads the variable itself.
    EXPECT_EQ(Long(kReadData, 41), 42);
    EXPECT_EQ(g_test_data, 41);
}

TEST_F(ImageRun, AServiceSeesTheImagesFramesAndItsReportsNameTheCall) {
    uintptr_t frames[4] = {};
    int count = 0;
    t_in_sum = [&] {
        count = image::ImageCallerFrames(frames, 4);
        ReportViolation("a service's finding");
    };
    EXPECT_EQ(Value(kSumTwice, 1, 2, 3, 4, 5, 6), SumTwice(1, 2, 3, 4, 5, 6));
    t_in_sum = nullptr;
    // SumTwice is called from outside the image: its frame is the only one.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(frames[0], t_sum_caller);
    EXPECT_EQ(image::ImageCallerFrames(frames, 4), 0) << "no call out of the image is in progress";
    std::vector<std::string> violations = machine_->Violations();
    machine_->ClearViolations();
    ASSERT_EQ(violations.size(), 2u) << "one report per call of the service";
    for (const std::string& violation : violations) {
        EXPECT_EQ(violation.rfind("a service's finding (called from SumTwice+0x", 0), 0u)
            << violation;
        EXPECT_NE(violation.find(" (qev_test_image.sys))"), std::string::npos) << violation;
    }
}

TEST_F(ImageRun, AServicesPlatformFaultLandsInTheImagesExceptBlock) {
    EXPECT_EQ(Long(kGuardedRaise, 0), 1);
    EXPECT_EQ(uint32_t(Long(kGuardedRaise, 1)), 0xC0000005u);
    // The same from a call that a service makes back into the image.
    EXPECT_EQ(Value(kThroughCallBack, 0), 50);
    EXPECT_EQ(Value(kThroughCallBack, 1), 60);
}

TEST_F(ImageRun, AnAccessViolationInTheImageReachesItsFilterWithTheWindowsRecords) {
    int32_t value = 1234;
    FaultSeen seen{};
    EXPECT_EQ(Long(kGuardedRead, &value, &seen), 1234);
    EXPECT_EQ(seen.code, 0u) << "no filter runs without an exception";

    EXPECT_EQ(Long(kGuardedRead, Bad(), &seen), -1);
    EXPECT_EQ(seen.code, 0xC0000005u);
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.parameters, 2u);
    EXPECT_EQ(seen.information0, 0u) << "a read";
    EXPECT_EQ(seen.information1, reinterpret_cast<uint64_t>(guard_));
    EXPECT_EQ(seen.address, seen.context_rip);
    EXPECT_TRUE(Within(seen.context_rip, "Load")) << NameOf(seen.context_rip);

    seen = FaultSeen{};
    EXPECT_EQ(Long(kGuardedWrite, Bad(), &seen), -1);
    EXPECT_EQ(seen.information0, 1u) << "a write";
    EXPECT_TRUE(Within(seen.context_rip, "Store")) << NameOf(seen.context_rip);
}

TEST_F(ImageRun, AFaultInTheKernelsMemoryRoutinesReachesTheImagesFilterFromItsCall) {
    ExpectMemoryServiceFaultsReachTheFilter(kGuardedMemory, "GuardedMemory", "GuardedMemory",
                                            &FaultSeen::context_rip);
}

TEST_F(ImageRun, FiltersRunInnermostFirstAndFinallyBlocksRunDuringTheUnwind) {
    char trace[32] = {};
    EXPECT_EQ(Long(kNestedScopes, Bad(), trace), 0);
    // The declining filter, the taking filter, then the unwind: the __finally (abnormally),
    // then the __except block, then on behind it.
    EXPECT_STREQ(trace, "daFER");
    int32_t value = 0;
    char normal[32] = {};
    EXPECT_EQ(Long(kNestedScopes, &value, normal), 0);
    EXPECT_STREQ(normal, "fR");
}

TEST_F(ImageRun, AnExceptionDeepDownRestoresTheNonvolatileRegistersOfEveryFrame) {
    for (int depth : {0, 1, 3, 6}) {
        SCOPED_TRACE(depth);
        char trace[32] = {};
        double out = 0;
        const int64_t ikeep1 = depth * 13 + 1;
        EXPECT_EQ(Value(kDeepFrames, depth, Bad(), trace, &out),
                  1000000 + ikeep1 + ikeep1 * ikeep1);
        std::string expected;
        for (int level = 0; level <= depth; ++level) {
            expected += char('0' + level);
        }
        EXPECT_EQ(std::string(trace), expected) << "each level's __finally, deepest first";
        const double keep1 = double(depth) * 3.25;
        const double keep2 = keep1 * keep1 + 0.5;
        const double keep3 = keep2 - keep1 / 4.0;
        const double keep4 = keep3 * 1.75;
        EXPECT_DOUBLE_EQ(out, keep1 + keep2 * keep3 + keep4)
            << "xmm registers of the frame that took the exception";
    }
}

TEST_F(ImageRun, AFilterMendsTheContextAndExecutionContinues) {
    EXPECT_EQ(Long(kContinueAfterFix, Bad()), 1234);
}

TEST_F(ImageRun, ADivisionByZeroReachesAFilterOnItsCode) {
    EXPECT_EQ(Long(kDivide, 7, 2), 3);
    EXPECT_EQ(Long(kDivide, 7, 0), -7);
}

TEST_F(ImageRun, Cr8IsTheEmulatedProcessorsIrql) {
    EXPECT_EQ(Value(kReadIrql), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Value(kReadIrql), DISPATCH_LEVEL);
    KeLowerIrql(old);
    // Raised and lowered by the image: the emulation sees the level in between.
    const int64_t seen = Value(kRaiseLowerIrql, DISPATCH_LEVEL);
    EXPECT_EQ(seen & 0xFF, DISPATCH_LEVEL) << "the image's own read";
    EXPECT_EQ((seen >> 8) & 0xFF, DISPATCH_LEVEL) << "the emulation's";
    EXPECT_EQ((seen >> 16) & 0xFF, PASSIVE_LEVEL) << "the level before";
    EXPECT_EQ((seen >> 24) & 0xFF, PASSIVE_LEVEL) << "the level after";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Written from rbx, read into r13, written back to PASSIVE_LEVEL from r13.
    EXPECT_EQ(Value(kCr8RegisterForms, APC_LEVEL), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ImageRun, ALowerThroughCr8WhileHoldingASpinLockIsTheVerifiersFinding) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    // The image drops to PASSIVE_LEVEL from r13 while the lock is held.
    EXPECT_EQ(Value(kCr8RegisterForms, DISPATCH_LEVEL), DISPATCH_LEVEL);
    const std::string violation = TakeViolation();
    EXPECT_NE(violation.find("KeLowerIrql"), std::string::npos) << violation;
    KeReleaseSpinLock(&lock, old);
}

TEST_F(ImageRun, PrivilegedInstructionsOtherThanCr8MovesAreRefusedAndTheCallAbandoned) {
    const struct {
        int which;
        const char* bytes;
    } cases[] = {{0, "0f 20 d8"}, {1, "fa"}, {2, "46 0f 20 c0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        ImageCallResult call = Call(kPrivileged, c.which);
        EXPECT_FALSE(call.completed);
        EXPECT_NE(call.report.find("privileged instruction at Privileged+0x"), std::string::npos)
            << call.report;
        EXPECT_NE(call.report.find(c.bytes), std::string::npos) << call.report;
        EXPECT_EQ(TakeViolation(), call.report);
    }
    // The thread goes on calling the image.
    EXPECT_EQ(Value(kReadIrql), PASSIVE_LEVEL);
}

TEST_F(ImageRun, TheStackIsAbout24KiBAndItsGuardStopsADeepPath) {
    ASSERT_EQ(image::ImageStackSize(), 24u * 1024);
    // About 1 KiB a level: 18 levels fit, 26 do not.
    EXPECT_EQ(Value(kRecurse, 18), 18);
    ImageCallResult call = Call(kRecurse, 26);
    EXPECT_FALSE(call.completed);
    EXPECT_NE(call.report.find("stack overflow at Recurse+0x"), std::string::npos) << call.report;
    EXPECT_NE(call.report.find("24 KiB is used up"), std::string::npos) << call.report;
    EXPECT_NE(call.report.find("guard was hit"), std::string::npos) << call.report;
    EXPECT_EQ(TakeViolation(), call.report);
    // The stack serves the next call.
    EXPECT_EQ(Value(kRecurse, 10), 10);
}

TEST_F(ImageRun, AnExceptionNoHandlerTakesIsReportedWithItsFramesAndTheCallAbandoned) {
    ImageCallResult call = Call(kCallsUnguarded, Bad());
    EXPECT_FALSE(call.completed);
    const std::string& report = call.report;
    EXPECT_NE(report.find("exception 0xC0000005, an access violation reading 0x"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("at Unguarded+0x"), std::string::npos) << report;
    EXPECT_NE(report.find("(qev_test_image.sys) is taken by no handler of the image"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("frames: Unguarded+0x"), std::string::npos) << report;
    EXPECT_NE(report.find("<- CallsUnguarded+0x"), std::string::npos) << report;
    EXPECT_EQ(TakeViolation(), report);

    // A fault in the kernel's memcpy that no handler takes names the routine and its caller.
    char target[8] = {};
    ImageCallResult copy = Call(kUnguardedCopy, target, Bad(), sizeof target);
    EXPECT_FALSE(copy.completed);
    EXPECT_NE(copy.report.find("exception 0xC0000005 raised by the service memcpy (an access "
                               "violation reading 0x"),
              std::string::npos)
        << copy.report;
    EXPECT_NE(copy.report.find("called from UnguardedCopy+0x"), std::string::npos) << copy.report;
    EXPECT_EQ(TakeViolation(), copy.report);

    // A service's fault that no handler takes names the service and the caller.
    ImageCallResult raised = Call(kCallBackUnguarded);
    EXPECT_TRUE(raised.completed) << "only the inner call is abandoned";
    EXPECT_EQ(int64_t(raised.value), -10);
    EXPECT_NE(t_callback_report.find("at Unguarded+0x"), std::string::npos) << t_callback_report;
    EXPECT_EQ(TakeViolation(), t_callback_report);
}

TEST_F(ImageRun, AFilterThatFaultsAbandonsTheCall) {
    ImageCallResult call = Call(kFaultingFilter, Bad());
    EXPECT_FALSE(call.completed);
    EXPECT_NE(call.report.find("a filter or termination handler of the image failed"),
              std::string::npos)
        << call.report;
    const std::vector<std::string> violations = machine_->Violations();
    machine_->ClearViolations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_NE(violations[0].find("is taken by no handler"), std::string::npos) << violations[0];
    EXPECT_EQ(violations[1], call.report);
}

TEST_F(ImageRun, ThreadsRunTheImageOnStacksOfTheirOwn) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                FaultSeen seen{};
                ImageCallResult sum = Call(kSumTwice, t, 1, 1, 1, 1, 1);
                ImageCallResult read = Call(kGuardedRead, Bad(), &seen);
                if (sum.completed && int64_t(sum.value) == SumTwice(t, 1, 1, 1, 1, 1) &&
                    read.completed && int32_t(read.value) == -1 && seen.code == 0xC0000005u) {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 4 * 50);
}

// A server's worker threads may block every signal, so that only one thread takes the stop
// signals; the image's traps (a CR8 read, an access violation) still reach its handler there,
// also when the thread blocks them again between its calls.
TEST_F(ImageRun, AThreadThatBlocksEverySignalStillHasTheImagesTrapsServed) {
    std::vector<std::string> results;
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        for (int round = 0; round < 2; ++round) {
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ImageCallResult irql = Call(kReadIrql);
            KeLowerIrql(old);
            FaultSeen seen{};
            ImageCallResult read = Call(kGuardedRead, Bad(), &seen);
            results.push_back(std::to_string(irql.completed ? int64_t(irql.value) : -1) + " " +
                              std::to_string(read.completed ? int32_t(read.value) : 0) + " " +
                              std::to_string(seen.code));
        }
    });
    worker.join();
    const std::string expected =
        std::to_string(DISPATCH_LEVEL) + " -1 " + std::to_string(0xC0000005u);
    EXPECT_EQ(results, (std::vector<std::string>{expected, expected}));
}

}  // namespace
}  // namespace qev::test
