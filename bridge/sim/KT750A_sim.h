/* Simulated bridge chip: lets programs that use the KT750A library run without hardware.
 *
 * Link the program with the test build of the library (KT750A_sim), which reaches this
 * simulator instead of the kernel driver. Then create devices, run the program's calls and
 * look at what reached the "driver":
 *
 *     int dev = ksim_add_device(NULL, 0x30);        // a present chip of version 0x30
 *     HANDLE h = USBIO_OpenDevice(0);               // enumerates and opens it
 *     KSIM_LOG_ENTRY e;
 *     ksim_log_entry(ksim_log_count() - 1, &e);     // the last request: command, sizes, bytes
 *     ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_GET_STATUS, 1, 0);
 *
 * Devices are numbered from 0 in creation order and enumerate in that order while present.
 * Every call is thread-safe. Functions returning int give 0 or a device number on success
 * and -1 on failure (unknown device, full table, bad argument).
 */
#ifndef KT750A_SIM_H
#define KT750A_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

#define KSIM_MAX_DEVICES 16
#define KSIM_MAX_PATH 260
#define KSIM_LOG_ENTRIES 64 /* requests kept; older ones are dropped */
#define KSIM_LOG_DATA 4112  /* data bytes kept per logged request */
#define KSIM_CHANNELS 3     /* bulk pipes: 0 plain, 1 "data0", 2 "data1" */

/* Creates a present device. path NULL gives "\\?\kt750#sim#<n>#{5446f048-...}"; paths up
 * to KSIM_MAX_PATH - 1 characters are accepted (so that callers can meet long paths).
 * version is the chip's 16-bit version word; a chip whose low byte is below 0x20 refuses
 * REQ_GET_VERSION (it answers only REQ_GET_STATUS), like the oldest chips. */
int ksim_add_device(const char *path, unsigned version);
/* Removes every device, forgets open handles, faults and the log. */
void ksim_reset(void);
/* Unplug: the device no longer enumerates, cannot be opened, and requests on its handles
 * fail with ERROR_DEVICE_NOT_CONNECTED. Replug makes it present again; handles opened
 * before the unplug stay dead, as with a real device. */
int ksim_unplug(int device);
int ksim_replug(int device);
const char *ksim_device_path(int device);
int ksim_set_version(int device, unsigned version);
int ksim_set_driver_version(int device, unsigned char version);
/* The 8 bytes the chip answers to REQ_GET_STATUS. */
int ksim_set_status(int device, const unsigned char status[8]);
/* Chip registers reached by REQ_READ_REG2 and REQ_WRITE_REG2. */
int ksim_get_register(int device, unsigned reg);
int ksim_set_register(int device, unsigned reg, unsigned char value);
/* Device and configuration descriptors returned by the chip (at most 1024 bytes each). */
int ksim_set_descriptors(int device, const void *device_descr, unsigned device_size,
                         const void *config_descr, unsigned config_size);
/* Bulk pipes: bytes the chip will deliver to reads of a channel, and bytes written to a
 * channel that no stream handler consumed. */
int ksim_feed_read(int device, int channel, const void *bytes, unsigned count);
int ksim_take_written(int device, int channel, void *bytes, unsigned size);
/* Queues an interrupt report (12-bit status) for USBIO_CMD_READ_INTER. */
int ksim_raise_interrupt(int device, unsigned status);

/* What the driver commands have left in the device. */
typedef struct KSIM_DEVICE_STATE {
    int present;
    unsigned version;
    int exclusive;
    unsigned timeout[2];
    unsigned resets;         /* USBIO_CMD_RESET_DEVICE */
    unsigned pipe_resets[8]; /* by pipe selector (5 interrupt, 6 read, 7 write) */
    unsigned pipe_aborts[8];
    unsigned flushes; /* REQ_FLUSH */
    int para_mode;    /* last USBIO_CMD_SET_PARA_MODE byte, -1 none */
    int buf_upload;   /* buffered modes: 1 enabled */
    int buf_download;
    unsigned open_handles;
} KSIM_DEVICE_STATE;
int ksim_get_state(int device, KSIM_DEVICE_STATE *state);

/* Faults. A fault matches a device's requests by command code and, for USBIO_CMD_CONTROL,
 * by bRequest (request -1 matches any). times is how many matching requests it affects
 * (-1: all of them). */
#define KSIM_FAULT_FAIL 1 /* the request fails (the driver call returns failure) */
#define KSIM_FAULT_SHORT                                                                           \
    2                       /* it succeeds with at most value data bytes returned/moved            \
                             * (a bulk write hands only its first value bytes to the chip) */
#define KSIM_FAULT_LENGTH 3 /* it succeeds but the record's length field says value */
#define KSIM_FAULT_OPEN 4   /* CreateFileA of the device fails (command and request ignored) */
int ksim_inject_fault(int device, int kind, unsigned command, int request, int times,
                      unsigned value);
/* The chip refuses a command (or control request) for good: a permanent KSIM_FAULT_FAIL. */
int ksim_refuse(int device, unsigned command, int request);
int ksim_clear_faults(int device);

/* Request log: every request that reached a device, oldest first. */
typedef struct KSIM_LOG_ENTRY {
    int device;
    unsigned ioctl;   /* control code the library used */
    int overlapped;   /* 1 when sent with an overlapped structure */
    unsigned command; /* record fields as sent */
    unsigned length;
    unsigned in_size; /* input and output buffer sizes of the call */
    unsigned out_size;
    unsigned data_size; /* input data bytes kept in data (in_size - 8, bounded) */
    unsigned char data[KSIM_LOG_DATA];
    int ok;              /* result of the driver call */
    unsigned error;      /* error code on failure */
    unsigned out_count;  /* output byte count */
    unsigned out_length; /* record length field on return */
} KSIM_LOG_ENTRY;
unsigned ksim_log_count(void); /* requests since the last clear */
/* Entry i counts from the last clear; fails when it is not kept any more. */
int ksim_log_entry(unsigned i, KSIM_LOG_ENTRY *entry);
void ksim_log_clear(void);
void ksim_log_enable(int enable); /* on by default */

/* Enumeration and open counters. */
typedef struct KSIM_STATS {
    unsigned class_sets;   /* SetupDiGetClassDevsA calls */
    unsigned open_sets;    /* class sets not destroyed yet */
    unsigned last_flags;   /* flags of the last class-set call */
    unsigned opens;        /* CreateFileA calls on device paths */
    unsigned open_handles; /* simulator handles not closed yet */
    unsigned last_access;  /* arguments of the last CreateFileA */
    unsigned last_share;
    unsigned last_disposition;
    unsigned last_attributes;
} KSIM_STATS;
void ksim_get_stats(KSIM_STATS *stats);

#ifdef __cplusplus
}
#endif

#endif
