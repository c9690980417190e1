#include "platform/src/image/image_fault.h"

namespace qev::image {

std::string AddressName(uintptr_t address) {
    std::string name = ImageAddressText(address);
    return name.empty() ? Format("0x%llx", static_cast<unsigned long long>(address)) : name;
}

}  // namespace qev::image
