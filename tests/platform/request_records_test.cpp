// What the I/O manager keeps of completed requests: their records for later look-ups, but not
// the caller's buffers, which a process serving frames all day would otherwise pile up.
#include <malloc.h>

#include <cstring>

#include "tests/platform/test_drivers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEV_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEV_SANITIZED_HEAP 1
#endif
#endif
#ifndef QEV_SANITIZED_HEAP
#define QEV_SANITIZED_HEAP 0
#endif

namespace qev::test {
namespace {

constexpr ULONG kReturned = 100;
constexpr uint8_t kFill = 0x5C;

// Bytes in use on the heap, mapped chunks included.
size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class RequestRecordsTest : public DeviceDriverTest {
  protected:
    void SetUp() override {
        DeviceDriverTest::SetUp();
        // Marks the read pending and completes it before returning, as a driver that finds a
        // frame waiting may.
        driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
            auto* buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
            memset(buffer, kFill, kReturned);
            IoMarkIrpPending(irp);
            CompleteWith(irp, STATUS_SUCCESS, kReturned);
            return STATUS_PENDING;
        };
        Load();
        handle_ = OpenAs(Identity::Administrator);
    }
    void TearDown() override {
        machine().Close(handle_);
        DeviceDriverTest::TearDown();
    }
    FileHandle handle_ = 0;
};

TEST_F(RequestRecordsTest, CompletedReadsKeepTheirRecordsButGiveTheirBuffersBack) {
    if (QEV_SANITIZED_HEAP) {
        GTEST_SKIP() << "the sanitizer's allocator does not report heap use";
    }
    constexpr int kReads = 2000;
    constexpr ULONG kLength = 65536;  // what a process reading any frame asks for
    // The first completion sets up the kept records; measure behind it.
    machine().ReadAsync(handle_, kLength, [](const Completion&) {});
    const size_t before = HeapInUse();
    std::vector<RequestId> ids;
    int delivered = 0;
    for (int i = 0; i < kReads; ++i) {
        ids.push_back(machine().ReadAsync(handle_, kLength, [&](const Completion& c) {
            delivered += c.status == STATUS_SUCCESS && c.data == Bytes(kReturned, kFill);
        }));
    }
    const size_t grown = HeapInUse() - before;
    EXPECT_EQ(delivered, kReads);
    // Holding every buffer would be kReads * kLength (131 MB).
    EXPECT_LT(grown, size_t(8) << 20) << "heap grew by " << grown << " bytes";
    for (RequestId id : {ids.front(), ids.back()}) {
        Completion kept = machine().Request(id);
        EXPECT_TRUE(kept.completed);
        EXPECT_EQ(kept.status, STATUS_SUCCESS);
        EXPECT_EQ(kept.information, kReturned);
        EXPECT_TRUE(kept.pending_returned);
        EXPECT_EQ(kept.dispatch_result, STATUS_PENDING);
        EXPECT_TRUE(kept.during_dispatch);
        EXPECT_TRUE(kept.known);
        EXPECT_TRUE(machine().WaitForCompletion(id, std::chrono::milliseconds(0)));
    }
}

TEST_F(RequestRecordsTest, AReadWithoutCallbackKeepsItsBytesForTheLookUp) {
    RequestId id = machine().ReadAsync(handle_, 512);
    Completion kept = machine().Request(id);
    EXPECT_TRUE(kept.completed);
    EXPECT_EQ(kept.data, Bytes(kReturned, kFill));
    EXPECT_FALSE(machine().Cancel(id));
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// Records are recycled after 16384 requests: a look-up past them must not answer for whichever
// request took the place.
TEST_F(RequestRecordsTest, ALookUpOfARecycledOrNeverIssuedRequestAnswersNothingAndIsReported) {
    constexpr int kSlots = 16384;
    std::vector<RequestId> ids;
    int completedInCallback = 0;
    for (int i = 0; i < kSlots + 64; ++i) {
        ids.push_back(machine().ReadAsync(handle_, 512, [&](const Completion& c) {
            completedInCallback += c.completed && c.during_dispatch;
        }));
    }
    EXPECT_EQ(completedInCallback, kSlots + 64);
    ASSERT_TRUE(machine().Violations().empty()) << ViolationText();

    Completion recent = machine().Request(ids.back());
    EXPECT_TRUE(recent.known);
    EXPECT_TRUE(recent.completed);

    struct Case {
        const char* what;
        RequestId id;
        const char* reason;
    };
    const Case cases[] = {
        {"recycled", ids.front(), "recycled by request"},
        {"never issued", ids.back() + 1000000, "never issued"},
    };
    for (const Case& c : cases) {
        machine().ClearViolations();
        Completion gone = machine().Request(c.id);
        EXPECT_FALSE(gone.known) << c.what;
        EXPECT_FALSE(gone.completed) << c.what;
        EXPECT_TRUE(HasViolation({"Machine::Request", "unknown to the machine", c.reason}))
            << c.what << ": " << ViolationText();
        machine().ClearViolations();
        EXPECT_FALSE(machine().WaitForCompletion(c.id, std::chrono::milliseconds(0))) << c.what;
        EXPECT_TRUE(HasViolation({"Machine::WaitForCompletion", c.reason}))
            << c.what << ": " << ViolationText();
    }
    machine().ClearViolations();
}

}  // namespace
}  // namespace qev::test
