// The emulation's exports, by module and name, as a loaded driver image imports them: the kernel's
// (ntoskrnl.exe), NDIS's (NDIS.SYS) and the HAL's (HAL.dll) services in the Windows calling
// convention, and the kernel's data exports bound to their variables.
#pragma once

namespace qev {

struct ImageExport {
    const char* module;  // as the import names it, e.g. "ntoskrnl.exe"
    const char* name;
    void* address;  // the routine, or for data the variable itself
    bool data;      // a variable, not a routine
};

// The export `name` of `module` (the module's name compared without regard to case, as the
// loader compares file names), or NULL when the emulation has none.
const ImageExport* FindImageExport(const char* module, const char* name);

}  // namespace qev

using qev::FindImageExport;
using qev::ImageExport;
