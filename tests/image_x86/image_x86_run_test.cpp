// The tests' own x86 image, run in the 32-bit build: calls out to imported services of each x86
// convention and back in, frame-based structured exceptions from a service's fault and from the
// image's own accesses landing in its __except blocks in their functions' frames, __finally
// blocks on the way (within a frame and across frames), the HAL's IRQL and spin lock routines,
// the small stack's guard, and what no handler takes reported and abandoned.
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "image_x86_fixture.h"
#include "platform/machine.h"
#include "platform/src/image/image_call.h"
#include "test_image/routines.h"
#include "tests/support/image_run_fixture.h"

namespace qev::test {
namespace {

using image::CallImageRoutine;
using image::ImageCallResult;
using image::PeImage;

#define STDCALL __attribute__((stdcall))
#define FASTCALL_X86 __attribute__((fastcall))

// ----- the services of the tests' module, QEVTEST.SYS, as the image calls them

thread_local uintptr_t t_sum_caller = 0;
thread_local std::string t_callback_report;
int32_t g_test_data = 0;

extern "C" STDCALL int32_t TestSum6(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                                    int32_t f) {
    t_sum_caller = image::ImageCaller();
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

extern "C" STDCALL void TestRaise(uint32_t kind) {
    if (kind != 0) {
        throw PlatformFault{"the test's service faults"};
    }
}

extern "C" STDCALL int32_t TestCallBack(void* routine, int32_t argument) {
    ImageCallResult call = CallImageRoutine(routine, argument);
    t_callback_report = call.report;
    return call.completed ? int32_t(call.value) : -1;
}

extern "C" FASTCALL_X86 int32_t TestFast(int32_t a, int32_t b, int32_t c) {
    return a * 100 + b * 10 + c;
}

extern "C" int32_t TestCdecl(int32_t a, int32_t b) {
    return a * 7 - b;
}

std::optional<image::ImportTarget> TestServices(const std::string& module,
                                                const std::string& name) {
    if (strcasecmp(module.c_str(), "qevtest.sys") != 0) {
        // The HAL's routines the image calls, from the emulation's own table.
        return image::EmulationExports()(module, name);
    }
    using C = CallConvention;
    auto routine = [](auto* address, C convention, uint16_t stack_bytes) {
        return image::ImportTarget{reinterpret_cast<void*>(address), false, convention,
                                   stack_bytes};
    };
    if (name == "TestSum6")
        return routine(&TestSum6, C::kStdcall, 24);
    if (name == "TestRaise")
        return routine(&TestRaise, C::kStdcall, 4);
    if (name == "TestCallBack")
        return routine(&TestCallBack, C::kStdcall, 8);
    if (name == "TestFast")
        return routine(&TestFast, C::kFastcall, 4);
    if (name == "TestCdecl")
        return routine(&TestCdecl, C::kCdecl, 8);
    if (name == "TestData")
        return image::ImportTarget{&g_test_data, true};
    return std::nullopt;
}

int32_t Sum6(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
// What SumTwice returns.
int32_t SumTwice(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
    return Sum6(a, b, c, d, e, f) * 1000 + Sum6(f, e, d, c, b, a * 2) + a * b;
}

struct FaultSeen {
    uint32_t code;
    uint32_t flags;
    uint32_t address;
    uint32_t parameters;
    uint32_t information0;
    uint32_t information1;
    uint32_t context_eip;
    uint32_t context_esp;
};

class ImageRunX86 : public ImageRunFixture<TestImageRoutine, kRoutineCount> {
  protected:
    ImageRunX86()
        : ImageRunFixture("x86", TestServices,
                          "the image runs on a stack of its own, which the sanitizers' "
                          "bookkeeping cannot follow: run in the normal build") {}

    // The head of the thread's chain of registration records, read through %fs as the image
    // reads it.
    static uint32_t ChainHead() {
        uint32_t head;
        __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
        return head;
    }
};

TEST_F(ImageRunX86, TheEntryPointHandsOutItsRoutinesThroughRelocatedData) {
    const char* names[kRoutineCount] = {
        "_SumTwice@24",         "_MixedConventions@12", "_GuardedRaise@4",    "_GuardedRead@8",
        "_GuardedWrite@8",      "_NestedScopes@8",      "_CrossFrames@8",     "_DeepFrames@12",
        "_ReadIrql@0",          "_RaiseLowerIrql@4",    "_SpinLock@4",        "_Privileged@4",
        "_Recurse@4",           "_CallsUnguarded@4",    "_ThroughCallBack@4", "_Relocated@0",
        "_ReadData@4",          "_ContinueAfterFix@4",  "_FaultingFilter@4",  "_Divide@8",
        "_CallBackUnguarded@0", "_FinallyInLoop@12",    "_GuardedMemory@20",  "_UnguardedCopy@12"};
    for (int i = 0; i < kRoutineCount; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(routines_[i]), image_->FindSymbol(names[i]))
            << names[i];
    }
    EXPECT_NE(image_->base(), image_->preferred_base()) << "mapped where the system gave room";
    EXPECT_GT(image_->relocations_applied(), size_t(kRoutineCount));
    EXPECT_EQ(Long(kRelocated), 100 + 20 + 42);
}

TEST_F(ImageRunX86, ImportedCallsOfEachConventionTakeTheirArgumentsAndKeepTheStack) {
    // stdcall: the routine pops its arguments; a and b are kept across both calls.
    EXPECT_EQ(Long(kSumTwice, 1, 2, 3, 4, 5, 6), SumTwice(1, 2, 3, 4, 5, 6));
    EXPECT_TRUE(Within(t_sum_caller, "_SumTwice@24")) << NameOf(t_sum_caller);
    EXPECT_EQ(image::ImageCaller(), 0u) << "no call out of the image is in progress";
    // fastcall (two in registers, one on the stack, popped) and the C convention (left to the
    // caller): a wrong pop would leave the image's stack pointer off, and its frame with it.
    EXPECT_EQ(Long(kMixedConventions, 3, 4, 5), (300 + 40 + 5) * 1000 + (5 * 7 - 3) + 3 * 4 * 5);
    // A data import: the image writes and reads the variable itself.
    EXPECT_EQ(Long(kReadData, 41), 42);
    EXPECT_EQ(g_test_data, 41);
}

TEST_F(ImageRunX86, AServicesPlatformFaultLandsInTheImagesExceptBlock) {
    const uint32_t head = ChainHead();
    EXPECT_EQ(Long(kGuardedRaise, 0), 1);
    EXPECT_EQ(uint32_t(Long(kGuardedRaise, 1)), 0xC0000005u);
    EXPECT_EQ(ChainHead(), head) << "the image took its record off the chain again";
    // The same from a call that a service makes back into the image.
    EXPECT_EQ(Long(kThroughCallBack, 0), 50);
    EXPECT_EQ(Long(kThroughCallBack, 1), 60);
}

TEST_F(ImageRunX86, AFaultInTheKernelsMemoryRoutinesReachesTheImagesFilterFromItsCall) {
    ExpectMemoryServiceFaultsReachTheFilter(kGuardedMemory, "_GuardedMemory@20", "_memcmp",
                                            &FaultSeen::context_eip);
}

TEST_F(ImageRunX86, AnAccessViolationInTheImageReachesItsFilterWithTheWindowsRecords) {
    int32_t value = 1234;
    FaultSeen seen{};
    EXPECT_EQ(Long(kGuardedRead, &value, &seen), 1234);
    EXPECT_EQ(seen.code, 0u) << "no filter runs without an exception";

    EXPECT_EQ(Long(kGuardedRead, Bad(), &seen), -1);
    EXPECT_EQ(seen.code, 0xC0000005u);
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.parameters, 2u);
    EXPECT_EQ(seen.information0, 0u) << "a read";
    EXPECT_EQ(seen.information1, reinterpret_cast<uint32_t>(guard_));
    EXPECT_EQ(seen.address, seen.context_eip);
    EXPECT_TRUE(Within(seen.context_eip, "Load")) << NameOf(seen.context_eip);
    EXPECT_NE(seen.context_esp, 0u);

    seen = FaultSeen{};
    EXPECT_EQ(Long(kGuardedWrite, Bad(), &seen), -1);
    EXPECT_EQ(seen.information0, 1u) << "a write";
    EXPECT_TRUE(Within(seen.context_eip, "Store")) << NameOf(seen.context_eip);
}

TEST_F(ImageRunX86, FiltersRunInnermostFirstAndFinallyBlocksRunDuringTheUnwind) {
    char trace[32] = {};
    EXPECT_EQ(Long(kNestedScopes, Bad(), trace), 0);
    // The declining filter, the taking filter, then the unwind of the frame's own scopes: the
    // __finally (abnormally), then the __except block, then on behind it.
    EXPECT_STREQ(trace, "daFER");
    int32_t value = 0;
    char normal[32] = {};
    EXPECT_EQ(Long(kNestedScopes, &value, normal), 0);
    EXPECT_STREQ(normal, "fR");
}

TEST_F(ImageRunX86, AFrameWhoseFilterDeclinesIsUnwoundForItsCallersHandler) {
    char trace[32] = {};
    EXPECT_EQ(Long(kCrossFrames, Bad(), trace), -1);
    // The inner frame's filter declines, the caller's takes it; the unwind of the chain runs the
    // inner frame's __finally before the caller's __except block.
    EXPECT_STREQ(trace, "ioFER");
    int32_t value = 0;
    char normal[32] = {};
    EXPECT_EQ(Long(kCrossFrames, &value, normal), 1);
    EXPECT_STREQ(normal, "fR");
}

TEST_F(ImageRunX86, AnExceptionDeepDownUnwindsEveryFrameAndRestoresTheHandlersFrame) {
    for (int depth : {0, 1, 3, 6}) {
        SCOPED_TRACE(depth);
        const uint32_t head = ChainHead();
        char trace[32] = {};
        const int32_t keep1 = depth * 13 + 1;
        EXPECT_EQ(Long(kDeepFrames, depth, Bad(), trace), 1000000 + keep1 + keep1 * keep1);
        std::string expected;
        for (int level = 0; level <= depth; ++level) {
            expected += char('0' + level);
        }
        EXPECT_EQ(std::string(trace), expected) << "each level's __finally, deepest first";
        EXPECT_EQ(ChainHead(), head) << "every level's record is off the chain";
    }
}

TEST_F(ImageRunX86, TryLevelsEnteredAndLeftInALoopUnwindOnlyTheOneTheFaultIsIn) {
    char trace[32] = {};
    EXPECT_EQ(Long(kFinallyInLoop, 4, Bad(), trace), 3);
    EXPECT_STREQ(trace, "fffFE");
}

TEST_F(ImageRunX86, AFilterMendsTheContextAndExecutionContinues) {
    EXPECT_EQ(Long(kContinueAfterFix, Bad()), 1234);
}

TEST_F(ImageRunX86, ADivisionByZeroReachesAFilterOnItsCode) {
    EXPECT_EQ(Long(kDivide, 7, 2), 3);
    EXPECT_EQ(Long(kDivide, 7, 0), -7);
}

TEST_F(ImageRunX86, TheHalsIrqlAndSpinLockRoutinesAreTheEmulatedProcessors) {
    EXPECT_EQ(Long(kReadIrql), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Long(kReadIrql), DISPATCH_LEVEL);
    KeLowerIrql(old);
    // Raised and lowered by the image through KfRaiseIrql and KfLowerIrql (fastcall).
    const int32_t seen = Long(kRaiseLowerIrql, DISPATCH_LEVEL);
    EXPECT_EQ(seen & 0xFF, DISPATCH_LEVEL) << "the level inside";
    EXPECT_EQ((seen >> 8) & 0xFF, PASSIVE_LEVEL) << "the level before";
    EXPECT_EQ((seen >> 16) & 0xFF, PASSIVE_LEVEL) << "the level after";
    // KfAcquireSpinLock and KfReleaseSpinLock: the lock held at DISPATCH_LEVEL, and free again.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    const int32_t locked = Long(kSpinLock, &lock);
    EXPECT_EQ(locked & 0xFF, DISPATCH_LEVEL);
    EXPECT_EQ((locked >> 8) & 0xFF, PASSIVE_LEVEL);
    EXPECT_EQ((locked >> 16) & 0xFF, PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u) << "released";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ImageRunX86, PrivilegedInstructionsAreRefusedAndTheCallAbandoned) {
    const struct {
        int which;
        const char* bytes;
    } cases[] = {{0, "0f 20 d8"}, {1, "fa"}, {2, "e4 60"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        const uint32_t head = ChainHead();
        ImageCallResult call = Call(kPrivileged, c.which);
        EXPECT_FALSE(call.completed);
        EXPECT_NE(call.report.find("privileged instruction at _Privileged@4+0x"), std::string::npos)
            << call.report;
        EXPECT_NE(call.report.find(c.bytes), std::string::npos) << call.report;
        EXPECT_EQ(TakeViolation(), call.report);
        EXPECT_EQ(ChainHead(), head);
    }
    // The thread goes on calling the image.
    EXPECT_EQ(Long(kReadIrql), PASSIVE_LEVEL);
}

TEST_F(ImageRunX86, TheStacksGuardStopsADeepPath) {
    ASSERT_EQ(image::ImageStackSize(), 24u * 1024);
    // About 1 KiB a level: 18 levels fit, 26 do not.
    EXPECT_EQ(Long(kRecurse, 18), 18);
    ImageCallResult call = Call(kRecurse, 26);
    EXPECT_FALSE(call.completed);
    EXPECT_NE(call.report.find("stack overflow at _Recurse@4+0x"), std::string::npos)
        << call.report;
    EXPECT_NE(call.report.find("guard was hit"), std::string::npos) << call.report;
    EXPECT_EQ(TakeViolation(), call.report);
    // The stack serves the next call.
    EXPECT_EQ(Long(kRecurse, 10), 10);
}

TEST_F(ImageRunX86, AnExceptionNoHandlerTakesIsReportedWithItsFramesAndTheCallAbandoned) {
    ImageCallResult call = Call(kCallsUnguarded, Bad());
    EXPECT_FALSE(call.completed);
    const std::string& report = call.report;
    EXPECT_NE(report.find("exception 0xC0000005, an access violation reading 0x"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("at _Unguarded+0x"), std::string::npos) << report;
    EXPECT_NE(report.find("(qev_test_image.sys) is taken by no handler of the image"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("frames: _Unguarded+0x"), std::string::npos) << report;
    EXPECT_EQ(TakeViolation(), report);

    // A fault in the kernel's memcpy that no handler takes names the routine and its caller.
    char target[8] = {};
    ImageCallResult copy = Call(kUnguardedCopy, target, Bad(), sizeof target);
    EXPECT_FALSE(copy.completed);
    EXPECT_NE(copy.report.find("exception 0xC0000005 raised by the service memcpy (an access "
                               "violation reading 0x"),
              std::string::npos)
        << copy.report;
    EXPECT_NE(copy.report.find("called from _UnguardedCopy@12+0x"), std::string::npos)
        << copy.report;
    EXPECT_EQ(TakeViolation(), copy.report);

    // A service's fault that no handler takes: only the inner call, made back into the image by
    // the service, is abandoned.
    ImageCallResult raised = Call(kCallBackUnguarded);
    EXPECT_TRUE(raised.completed) << raised.report;
    EXPECT_EQ(int32_t(raised.value), -10);
    EXPECT_NE(t_callback_report.find("at _Unguarded+0x"), std::string::npos) << t_callback_report;
    EXPECT_EQ(TakeViolation(), t_callback_report);
}

TEST_F(ImageRunX86, AFilterThatFaultsAbandonsTheCall) {
    const uint32_t head = ChainHead();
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
    EXPECT_EQ(ChainHead(), head) << "the abandoned call's records are off the chain";
}

TEST_F(ImageRunX86, ThreadsRunTheImageOnStacksAndChainsOfTheirOwn) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                FaultSeen seen{};
                char trace[32] = {};
                ImageCallResult sum = Call(kSumTwice, t, 1, 1, 1, 1, 1);
                ImageCallResult read = Call(kGuardedRead, Bad(), &seen);
                ImageCallResult nested = Call(kNestedScopes, Bad(), trace);
                if (sum.completed && int32_t(sum.value) == SumTwice(t, 1, 1, 1, 1, 1) &&
                    read.completed && int32_t(read.value) == -1 && seen.code == 0xC0000005u &&
                    nested.completed && std::string(trace) == "daFER") {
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
// signals; the image's traps still reach its handler there, also when the thread blocks them
// again between its calls.
TEST_F(ImageRunX86, AThreadThatBlocksEverySignalStillHasTheImagesFaultsDispatched) {
    std::vector<std::string> results;
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        for (int round = 0; round < 2; ++round) {
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            FaultSeen seen{};
            ImageCallResult read = Call(kGuardedRead, Bad(), &seen);
            results.push_back(std::to_string(read.completed ? int32_t(read.value) : 0) + " " +
                              std::to_string(seen.code));
        }
    });
    worker.join();
    const std::string expected = "-1 " + std::to_string(0xC0000005u);
    EXPECT_EQ(results, (std::vector<std::string>{expected, expected}));
}

// A thread starts with its creator's segment descriptors: a thread made by one that ran the
// image, itself made by one that did, and so on, each gets its own block all the same.
TEST_F(ImageRunX86, ThreadsMadeByThreadsThatRanTheImageRunItToo) {
    constexpr int kGenerations = 6;
    std::atomic<int> good{0};
    std::function<void(int)> generation = [&](int left) {
        FaultSeen seen{};
        ImageCallResult read = Call(kGuardedRead, Bad(), &seen);
        if (read.completed && int32_t(read.value) == -1 && seen.code == 0xC0000005u) {
            good.fetch_add(1);
        }
        if (left > 1) {
            std::thread next(generation, left - 1);
            next.join();
        }
    };
    std::thread first(generation, kGenerations);
    first.join();
    EXPECT_EQ(good.load(), kGenerations);
}

}  // namespace
}  // namespace qev::test
