// What the tests that run the tests' own image of either machine share: a machine that records
// violations, the image loaded with the tests' services and its routines handed out by its
// entry point, and a page nothing may touch.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/src/image/image_call.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"
#include "tests/support/image_file_fixture.h"

namespace qev::test {

template <typename Routine, int kCount>
class ImageRunFixture : public ::testing::Test {
  protected:
    // `machine` names the test image; `services` resolves its imports of the tests' module;
    // `sanitizer_note` says why the sanitizers' builds do not run it.
    ImageRunFixture(const char* machine, image::ImportResolver services, const char* sanitizer_note)
        : machine_name_(machine), services_(services), sanitizer_note_(sanitizer_note) {}

    void SetUp() override {
        QEV_REQUIRE_TEST_IMAGE_OF(machine_name_);
        if (!image::kImageRunsInThisBuild) {
            GTEST_SKIP() << sanitizer_note_;
        }
        MachineOptions options;
        options.on_violation = VerifierAction::Record;
        machine_ = std::make_unique<Machine>(options);
        image::LoadOptions load;
        load.resolver = services_;
        std::string error;
        image_ = image::PeImage::Load(TestImagePath(), load, &error);
        ASSERT_NE(image_, nullptr) << error;
        image::ImageCallResult entry =
            image::CallImageRoutine(image_->entry(), routines_, uint32_t(kCount));
        ASSERT_TRUE(entry.completed) << entry.report;
        ASSERT_EQ(int32_t(entry.value), STATUS_SUCCESS);
        // A bad pointer: a page nothing may touch.
        guard_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(guard_, MAP_FAILED);
    }
    void TearDown() override {
        if (guard_ != nullptr && guard_ != MAP_FAILED) {
            munmap(guard_, 4096);
        }
        if (machine_) {
            EXPECT_EQ(machine_->Violations(), std::vector<std::string>{});
        }
    }
    template <class... Args>
    image::ImageCallResult Call(Routine routine, Args... args) {
        return image::CallImageRoutine(routines_[routine], args...);
    }
    template <class... Args>
    int64_t Value(Routine routine, Args... args) {
        image::ImageCallResult call = Call(routine, args...);
        EXPECT_TRUE(call.completed) << call.report;
        return int64_t(call.value);
    }
    // A routine that returns a LONG.
    template <class... Args>
    int32_t Long(Routine routine, Args... args) {
        return int32_t(Value(routine, args...));
    }
    // The one violation the verifier recorded, taken out of its list.
    std::string TakeViolation() {
        std::vector<std::string> violations = machine_->Violations();
        machine_->ClearViolations();
        EXPECT_EQ(violations.size(), 1u);
        return violations.empty() ? std::string() : violations.back();
    }
    std::string NameOf(uintptr_t address) const { return image_->NameOf(address); }
    bool Within(uintptr_t address, const char* function) const {
        return NameOf(address).rfind(std::string(function) + "+", 0) == 0;
    }
    volatile int32_t* Bad() const { return static_cast<volatile int32_t*>(guard_); }

    // The kernel's memory routines faulting on an address the image gave them: the exception
    // reaches the image's filter from its call, with the access and the address, and the thread
    // leaves the routine behind (its marks cleared) and goes on calling. `memory` is the image's
    // guarded routine (which, destination, source, length, seen), `function` its name in the
    // image, `pc` the member of the filter's records that holds the context's instruction pointer.
    // `compare` is where a fault in memcmp is seen: `function` where the image imports it, the
    // image's own routine where it links one (as the x86 images do, mingw's library having none).
    template <typename Seen, typename Word>
    void ExpectMemoryServiceFaultsReachTheFilter(Routine memory, const char* function,
                                                 const char* compare, Word Seen::*pc) {
        enum Which : uint32_t { kCopy, kMove, kFill, kCompare };
        char target[16] = {};
        const char source[16] = "fifteen bytes.";
        void* bad = guard_;
        Seen seen{};
        EXPECT_EQ(Long(memory, kCopy, target, source, sizeof source, &seen), 0);
        EXPECT_STREQ(target, source);
        EXPECT_EQ(Long(memory, kCompare, target, source, sizeof source, &seen), 0);
        EXPECT_EQ(seen.code, 0u);
        struct Case {
            const char* what;
            Which which;
            void* destination;
            const void* source;
            unsigned access;
        };
        const Case cases[] = {
            {"memcpy from it", kCopy, target, bad, 0},
            {"memcpy to it", kCopy, bad, source, 1},
            {"memmove from it", kMove, target, bad, 0},
            {"memmove to it", kMove, bad, source, 1},
            {"memset of it", kFill, bad, nullptr, 1},
            {"memcmp of it", kCompare, bad, source, 0},
            {"memcmp against it", kCompare, target, bad, 0},
        };
        for (const Case& c : cases) {
            seen = Seen{};
            EXPECT_EQ(Long(memory, c.which, c.destination, c.source, 8, &seen), -1) << c.what;
            EXPECT_EQ(seen.code, 0xC0000005u) << c.what;
            EXPECT_EQ(seen.parameters, 2u) << c.what;
            EXPECT_EQ(seen.information0, c.access) << c.what;
            EXPECT_EQ(uintptr_t(seen.information1), reinterpret_cast<uintptr_t>(bad)) << c.what;
            const char* at = c.which == kCompare ? compare : function;
            EXPECT_TRUE(Within(uintptr_t(seen.*pc), at)) << c.what << ": " << NameOf(seen.*pc);
            EXPECT_EQ(seen.address, seen.*pc) << c.what;
            EXPECT_FALSE(image::t_in_memory_service) << c.what << ": the routine's mark stays";
            EXPECT_EQ(image::t_faulted_service, nullptr) << c.what;
        }
        EXPECT_TRUE(machine_->Violations().empty());
        memset(target, 0, sizeof target);
        EXPECT_EQ(Long(memory, kFill, target, static_cast<const void*>(nullptr), 4, &seen), 0)
            << "the next call works";
        EXPECT_EQ(std::string(target), "ZZZZ");
    }

    std::unique_ptr<Machine> machine_;
    std::unique_ptr<image::PeImage> image_;
    void* routines_[kCount] = {};
    void* guard_ = nullptr;

  private:
    const char* machine_name_;
    image::ImportResolver services_;
    const char* sanitizer_note_;
};

}  // namespace qev::test
