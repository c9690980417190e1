/* The client header compiles as plain C, and its layout is what the ioctl number encodes. */
#include "host/include/qev_control.h"

#include <stddef.h>

_Static_assert(_IOC_SIZE(QEV_IOCTL_CONTROL) == sizeof(struct qev_control_request),
               "the ioctl number carries the argument's size");
_Static_assert(_IOC_DIR(QEV_IOCTL_CONTROL) == (_IOC_READ | _IOC_WRITE), "in and out");
_Static_assert(offsetof(struct qev_control_request, code) == 0, "code first");
_Static_assert(offsetof(struct qev_control_request, input) == 8, "input behind its length");
_Static_assert(QEV_CTL_GET_MAC_ADDRESS == 0x00220004u && QEV_CTL_SET_SUBNET == 0x00220028u,
               "control code numbers");

int qev_control_header_check(void) {
    return qev_status_to_errno(QEV_STATUS_BUFFER_OVERFLOW) == EMSGSIZE &&
           qev_open_status_to_errno(QEV_STATUS_UNSUCCESSFUL) == EBUSY;
}
