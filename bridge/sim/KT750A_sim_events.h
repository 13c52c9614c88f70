/* Simulated bridge chip, events: the interrupt pipe and device arrival and removal.
 *
 * Interrupt pipe: ksim_raise_interrupt() (KT750A_sim.h) queues a 12-bit status; up to 1024
 * wait per device, oldest first. A USBIO_CMD_READ_INTER request takes the oldest one (in
 * data[1] low four bits and data[2]; the upper four bits of data[1] carry other flags of the
 * chip, 0xA in the simulator, which the status leaves out). With
 * none queued, an overlapped request pends (the driver call fails with ERROR_IO_PENDING)
 * until the next status arrives; USBIO_CMD_ABORT_PIPE on the interrupt pipe, unplugging the
 * device or ksim_reset() complete every pending wait with failure. A synchronous request
 * with nothing queued fails at once with ERROR_SEM_TIMEOUT, as if the driver's timeout had
 * run out.
 *
 * Device change: the library's registrations for device-change messages are seen by the
 * simulator. ksim_add_device() and ksim_replug() send WM_DEVICECHANGE DBT_DEVICEARRIVAL,
 * ksim_unplug() DBT_DEVICEREMOVECOMPLETE, to every window registered for the chip's
 * interface class, with a device-interface broadcast that carries the device's path. The
 * message is sent (not posted): a window of another thread gets it when that thread
 * dispatches its messages; the sender waits at most 5 s per window.
 */
#ifndef KT750A_SIM_EVENTS_H
#define KT750A_SIM_EVENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends WM_DEVICECHANGE with the given code (0x8000 arrival, 0x8003 removal pending, 0x8004
 * removal complete, or any other) and the device's path, without changing the device.
 * Returns the number of windows that took the message, -1 for an unknown device. */
int ksim_device_change(int device, unsigned code);
/* Sends the same broadcast with any path, for paths no device has (long ones, say). */
int ksim_device_change_path(const char *path, unsigned code);
/* Overlapped interrupt waits pending on the device, -1 for an unknown device. */
int ksim_interrupt_waits(int device);
/* Interrupt statuses queued and not yet taken, -1 for an unknown device. */
int ksim_interrupts_queued(int device);
/* Windows registered for device-change messages of the chip's class. */
int ksim_notify_windows(void);

#ifdef __cplusplus
}
#endif

#endif
