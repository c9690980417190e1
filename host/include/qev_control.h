/*
 * qev_control.h: how a Linux process talks to a qev adapter through its control file,
 * <folder>/{GUID}.qev, served by qevhost.
 *
 *   open(2)   opens the adapter's control device; one open file at a time (else EBUSY).
 *             Settings made through it live until its last close.
 *   read(2)   returns one frame per call and blocks until one comes; a frame larger than the
 *             buffer fails the call with EMSGSIZE and is dropped. In routed mode a frame is a
 *             bare IPv4 or IPv6 packet. A signal that interrupts the call cancels the read.
 *             Only a process's own reads take frames: mmap(2) (a private mapping's first
 *             touch raises SIGBUS), sendfile(2) and splice(2) from the file fail.
 *   FIONREAD  is answered by the kernel from the file's size and tells nothing (a negative
 *             count): give a read QEV_FRAME_MAX bytes, or the largest frame of the MTU.
 *   write(2)  takes one frame per call (a bare IP packet in routed mode); a write of more
 *             than QEV_FRAME_MAX bytes fails whole with EMSGSIZE and nothing is indicated;
 *             O_APPEND changes nothing.
 *   poll(2)   POLLIN once a frame waits for the next read; POLLOUT always.
 *   ioctl(2)  QEV_IOCTL_CONTROL carries one control code with its input and returns its
 *             output, status and information word.
 *
 * Plain C (C11); no pointers cross the interface.
 */
#ifndef QEV_CONTROL_H
#define QEV_CONTROL_H

#include <errno.h>
#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest frame the adapter carries in either direction. */
#define QEV_FRAME_MAX 65535u

/* Control codes: 0x00220000 + 4 * n. */
#define QEV_CTL_CODE(n) (0x00220000u + 4u * (uint32_t)(n))
#define QEV_CTL_GET_MAC_ADDRESS QEV_CTL_CODE(1)    /* out: 6 bytes */
#define QEV_CTL_GET_VERSION QEV_CTL_CODE(2)        /* out: u32 major, u32 minor, u32 0 */
#define QEV_CTL_GET_MTU QEV_CTL_CODE(3)            /* out: u32 */
#define QEV_CTL_GET_STATUS_TEXT QEV_CTL_CODE(4)    /* out: text and NUL, zeros behind */
#define QEV_CTL_SET_POINT_TO_POINT QEV_CTL_CODE(5) /* in: local IPv4, remote IPv4 */
#define QEV_CTL_SET_MEDIA_STATE QEV_CTL_CODE(6)    /* in: u32, first byte 0 = down, else up */
#define QEV_CTL_SET_DHCP_SERVER QEV_CTL_CODE(7)    /* in: client, netmask, server, u32 lease s */
#define QEV_CTL_SET_DHCP_OPTIONS QEV_CTL_CODE(9)   /* in: 0..256 bytes of raw DHCP options */
#define QEV_CTL_SET_SUBNET QEV_CTL_CODE(10)        /* in: local IPv4, remote net, remote mask */
/* IPv4 addresses and masks are 4 bytes in network order; other numbers are little-endian. */

#define QEV_CONTROL_INPUT_MAX 8000u
#define QEV_CONTROL_OUTPUT_MAX 8000u

/* The argument of QEV_IOCTL_CONTROL. The caller fills code, input_length, input and
 * output_length; on return output holds `information` bytes (at most output_length), and
 * status and information are those of the completed request. */
struct qev_control_request {
    uint32_t code;
    uint32_t input_length; /* <= QEV_CONTROL_INPUT_MAX */
    uint8_t input[QEV_CONTROL_INPUT_MAX];
    uint32_t output_length; /* <= QEV_CONTROL_OUTPUT_MAX */
    uint8_t output[QEV_CONTROL_OUTPUT_MAX];
    int32_t status; /* NTSTATUS */
    uint32_t reserved;
    uint64_t information;
};

#define QEV_IOCTL_CONTROL _IOWR('q', 1, struct qev_control_request)

#if defined(__cplusplus)
static_assert(sizeof(struct qev_control_request) <= 16383, "fits the ioctl size field");
#else
_Static_assert(sizeof(struct qev_control_request) <= 16383, "fits the ioctl size field");
#endif

/* Statuses the adapter reports. */
#define QEV_STATUS_SUCCESS 0x00000000
#define QEV_STATUS_BUFFER_OVERFLOW ((int32_t)0x80000005u)
#define QEV_STATUS_UNSUCCESSFUL ((int32_t)0xC0000001u)
#define QEV_STATUS_INVALID_PARAMETER ((int32_t)0xC000000Du)
#define QEV_STATUS_NO_SUCH_DEVICE ((int32_t)0xC000000Eu)
#define QEV_STATUS_ACCESS_DENIED ((int32_t)0xC0000022u)
#define QEV_STATUS_BUFFER_TOO_SMALL ((int32_t)0xC0000023u)
#define QEV_STATUS_INSUFFICIENT_RESOURCES ((int32_t)0xC000009Au)
#define QEV_STATUS_CANCELLED ((int32_t)0xC0000120u)

/*
 * The status-to-errno rule, used for every call on the control file. 0 means the call
 * succeeds. ioctl(2) copies output, status and information back in every case and fails with
 * the errno of the status (so a truncated status text comes back with EMSGSIZE and its first
 * output_length - 1 characters). An open refused with STATUS_UNSUCCESSFUL (the device is
 * already open) fails with EBUSY.
 */
static inline int qev_status_to_errno(int32_t status) {
    uint32_t s = (uint32_t)status;
    if ((s >> 30) <= 1u)
        return 0; /* success and informational */
    switch (s) {
        case 0x80000005u:
            return EMSGSIZE; /* buffer overflow */
        case 0xC0000120u:
            return EINTR; /* cancelled */
        case 0xC000000Du: /* invalid parameter */
        case 0xC0000023u:
            return EINVAL; /* buffer too small */
        case 0xC000009Au:
            return ENOMEM; /* insufficient resources */
        case 0xC0000022u:
            return EACCES; /* access denied */
        case 0xC000000Eu:
            return ENODEV; /* no such device */
        default:
            return EIO; /* unsuccessful and anything else */
    }
}

static inline int qev_open_status_to_errno(int32_t status) {
    return (uint32_t)status == 0xC0000001u ? EBUSY : qev_status_to_errno(status);
}

#ifdef __cplusplus
}
#endif

#endif /* QEV_CONTROL_H */
