// Firmware upgrade of the module from the package the phone has placed in /tmp: unpack,
// check the image against the package's MD5 digest, hand it to the platform's upgrade tool
// and keep the phone informed of the progress.
#ifndef ROVENDALE_COMMANDS_UPGRADE_H
#define ROVENDALE_COMMANDS_UPGRADE_H

#include <atomic>
#include <pthread.h>

#define UPGRADE_PACKAGE_PATH "/tmp/vd38_wifi_upgrade"
#define UPGRADE_IMAGE_PATH "/tmp/upgrade_rc.bin"
#define UPGRADE_SIGNATURE_PATH "/tmp/md5_sig"
#define UPGRADE_RESULT_PATH "/tmp/.upgrade.result"

// 1 once an upgrade has been accepted; never cleared.
extern std::atomic<int> upgrade_running;
// Progress percentage shown to the phone; changed only under upgrade_process_lock.
extern std::atomic<int> upgrade_process;
extern pthread_mutex_t upgrade_process_lock;

// The phone's start_upgrade request (bytes first to last inclusive, first at its 0xB5 byte).
int start_upgrade(const unsigned char *buf, int first, int last);

// 1 when each of the first 32 characters of text is 0-9 or a-f, else 0.
int is_md5_text(const char *text);

// Thread bodies started by an accepted request.
void *run_sysupgrade(void *);
void *progress_estimator(void *);
void *progress_sender(void *);

#endif
