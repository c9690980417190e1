// A booted machine for the platform tests, with violations recorded rather than fatal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace qev::test {

class PlatformTest : public ::testing::Test {
  protected:
    virtual MachineOptions Options() const { return MachineOptions{}; }
    void SetUp() override { machine_ = std::make_unique<Machine>(Options()); }
    void TearDown() override { machine_.reset(); }

    Machine& machine() { return *machine_; }

    // True when some violation so far contains every one of the given fragments.
    bool HasViolation(std::initializer_list<const char*> fragments) const {
        for (const std::string& violation : machine_->Violations()) {
            bool all = true;
            for (const char* fragment : fragments) {
                all = all && violation.find(fragment) != std::string::npos;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }
    std::string ViolationText() const { return ::testing::PrintToString(machine_->Violations()); }

    std::unique_ptr<Machine> machine_;
};

}  // namespace qev::test
