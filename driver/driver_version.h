// The driver's version, in one place: what the control device and NDIS report, and what the
// Windows image's version resource and its INF's DriverVer carry. Only preprocessor definitions,
// since the resource compiler reads this file too.
#pragma once

#define QEV_DRIVER_VERSION_MAJOR 9
#define QEV_DRIVER_VERSION_MINOR 10
// The date of this version, as DriverVer carries it (mm/dd/yyyy): Windows ranks two packages
// for one device by it.
#define QEV_DRIVER_VERSION_DATE "12/20/2026"
