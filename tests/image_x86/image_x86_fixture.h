// What the tests of the x86 image loader share: what either machine's image tests do
// (tests/support/image_file_fixture.h), with the x86 test image named where a test skips.
#pragma once

#include "platform/src/image/pe_image.h"
#include "tests/support/image_file_fixture.h"

namespace qev::test {

#define QEV_REQUIRE_TEST_IMAGE() QEV_REQUIRE_TEST_IMAGE_OF("x86")

}  // namespace qev::test
