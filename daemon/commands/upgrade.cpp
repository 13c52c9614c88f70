// Firmware upgrade: the request on the phone thread, then the worker that runs the platform's
// upgrade tool and the two threads that estimate the progress and push it to the phone.
#include "commands/upgrade.h"

#include "frame.h"
#include "handlers/reply.h"
#include "link.h"
#include "main.h"
#include "platform.h"
#include "protocol.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

std::atomic<int> upgrade_running{0};
std::atomic<int> upgrade_process{0};
// Statically initialised: the lock exists before any upgrade and is never initialised twice,
// whatever number of requests arrives.
pthread_mutex_t upgrade_process_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int MD5_TEXT_LENGTH = 32;
constexpr int DIGEST_AREA_SIZE = 36;
constexpr int COMMAND_LINE_SIZE = 128;
constexpr useconds_t ESTIMATE_STEP_US = 1500000;
constexpr unsigned SEND_PERIOD_S = 5;

// Set by the worker, under the lock, when it has set the progress to 100: from then on the
// estimator holds 100 instead of counting past it and both helper threads end.
int upgrade_completed = 0;

// Sends an 8-byte value frame to the phone in text form when it is connected, without a log
// line. Through the phone link's write path, like every frame to the phone: these threads run
// beside the phone link, which may close phone_sock at any moment.
void send_value_frame_to_phone(int type, int echo, int value) {
    unsigned char frame[VALUE_FRAME_SIZE];
    build_value_frame(frame, type, value, echo);
    link_send_text(phone_link, frame, VALUE_FRAME_SIZE, phone_link.log.handler, nullptr);
}

// Reads the digest in the signature file into sig (empty on any fault).
void read_signature_digest(char *sig) {
    FILE *f = fopen(UPGRADE_SIGNATURE_PATH, "r");
    if (f == nullptr) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, can't find '%s' in %s!\n",
                     UPGRADE_SIGNATURE_PATH, UPGRADE_PACKAGE_PATH);
        return;
    }
    size_t got = fread(sig, 1, MD5_TEXT_LENGTH, f);
    if (got < MD5_TEXT_LENGTH) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, file '%s' is less than 32 bytes!\n",
                     UPGRADE_SIGNATURE_PATH);
        memset(sig, 0, DIGEST_AREA_SIZE);
    } else if (!is_md5_text(sig)) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, md5(%s) in '%s' is invalid!\n", sig,
                     UPGRADE_SIGNATURE_PATH);
        memset(sig, 0, DIGEST_AREA_SIZE);
    }
    fclose(f);
}

// Reads the image's digest as md5sum computes it into img (empty on any fault).
void read_image_digest(char *img) {
    char line[COMMAND_LINE_SIZE];
    snprintf(line, sizeof(line), "md5sum %s 2>/dev/null | cut -d' ' -f1", UPGRADE_IMAGE_PATH);
    int got = platform_read(line, img, MD5_TEXT_LENGTH);
    if (got < 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, failed execute md5sum!\n");
        memset(img, 0, DIGEST_AREA_SIZE);
    } else if (got < MD5_TEXT_LENGTH) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, failed get md5sum result!\n");
        memset(img, 0, DIGEST_AREA_SIZE);
    } else if (!is_md5_text(img)) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, md5(%s) of '%s' is invalid!\n", img,
                     UPGRADE_IMAGE_PATH);
        memset(img, 0, DIGEST_AREA_SIZE);
    }
}

// The upgrade threads are never joined: they are detached so that the ones that end (the
// worker, and the helpers after completion) leave nothing behind.
int start_thread(void *(*body)(void *)) {
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, body, nullptr);
    if (rc == 0)
        pthread_detach(thread);
    return rc;
}

} // namespace

int is_md5_text(const char *text) {
    for (int i = 0; i < MD5_TEXT_LENGTH; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    }
    return 1;
}

int start_upgrade(const unsigned char *buf, int first, int last) {
    char sig[DIGEST_AREA_SIZE];
    char img[DIGEST_AREA_SIZE];
    memset(sig, 0, sizeof(sig));
    memset(img, 0, sizeof(img));
    send_uart_cmd(CMD_UPGRADE_TAKEN);

    // A second request while an upgrade runs would remove and unpack the image under the
    // running upgrade tool and start a second set of threads: it is refused instead.
    if (upgrade_running == 1) {
        DEBUG_LOG_AS(phone_link.log.handler, "Failed to update, an upgrade is already running!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    if (access(UPGRADE_PACKAGE_PATH, F_OK) != 0) {
        DEBUG_LOG_AS(phone_link.log.handler,
                     "Failed to update, please check whether file '%s' exists!\n",
                     UPGRADE_PACKAGE_PATH);
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    unlink(UPGRADE_IMAGE_PATH);
    unlink(UPGRADE_SIGNATURE_PATH);

    char line[COMMAND_LINE_SIZE];
    snprintf(line, sizeof(line), "tar -xzf %s -C /tmp", UPGRADE_PACKAGE_PATH);
    platform_run(line);

    read_signature_digest(sig);
    read_image_digest(img);
    if (sig[0] == '\0' || img[0] == '\0') {
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    if (memcmp(sig, img, MD5_TEXT_LENGTH) != 0) {
        DEBUG_LOG_AS(phone_link.log.handler,
                     "Failed to update, md5sum mis-match(md5_img:%s, md5_sig:%s)!\n", img, sig);
        send_value_reply(buf, first, last, 1);
        return 0;
    }

    DEBUG_LOG_AS(phone_link.log.handler, "Starting update...\n");
    upgrade_running = 1;
    if (start_thread(run_sysupgrade) != 0) {
        // Nothing runs: a later request may try again. Once the worker runs, the upgrade is
        // under way whatever becomes of the two helper threads.
        upgrade_running = 0;
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    printf("create progress thread\n");
    if (start_thread(progress_estimator) != 0) {
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    printf("create progress sender...\n");
    if (start_thread(progress_sender) != 0) {
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    return 0;
}

void *run_sysupgrade(void *) {
    char line[COMMAND_LINE_SIZE];
    snprintf(line, sizeof(line), "sysupgrade -p %s", UPGRADE_IMAGE_PATH);
    platform_run(line);
    while (access(UPGRADE_RESULT_PATH, F_OK) != 0) {
        printf("waiting upgrade to completing...\n");
        fflush(stdout);
        sleep(1);
    }

    // The 100 frame goes out under the lock so that no progress frame built before it can
    // reach the phone after it.
    pthread_mutex_lock(&upgrade_process_lock);
    upgrade_process = 100;
    upgrade_completed = 1;
    send_value_frame_to_phone(TYPE_GET_UPGRADE_PROGRESS, 0x00, 100);
    pthread_mutex_unlock(&upgrade_process_lock);
    printf("upgrade_process: 100\n");
    fflush(stdout);

    if (phone_connected == 1) {
        send_value_frame_to_phone(TYPE_START_UPGRADE, static_cast<int>(last_phone_seq & 0xFF), 0);
    } else {
        send_uart_cmd(CMD_OPTION_R);
        usleep(20000);
        platform_run("reboot");
    }
    return nullptr;
}

void *progress_estimator(void *) {
    while (upgrade_running == 1) {
        pthread_mutex_lock(&upgrade_process_lock);
        if (upgrade_completed) {
            pthread_mutex_unlock(&upgrade_process_lock);
            break;
        }
        int v = upgrade_process;
        upgrade_process = (v >= 95 && v <= 98) ? 95 : v + 1;
        printf("upgrade_process: %d\n", static_cast<int>(upgrade_process));
        fflush(stdout);
        pthread_mutex_unlock(&upgrade_process_lock);
        usleep(ESTIMATE_STEP_US);
    }
    return nullptr;
}

void *progress_sender(void *) {
    while (upgrade_running == 1) {
        // Built and written under the lock: once the worker has sent 100 no older value can
        // follow it, and the sender ends (the phone has had the final frames).
        pthread_mutex_lock(&upgrade_process_lock);
        if (upgrade_completed) {
            pthread_mutex_unlock(&upgrade_process_lock);
            break;
        }
        int value = upgrade_process;
        send_value_frame_to_phone(TYPE_GET_UPGRADE_PROGRESS, 0x00, value & 0xFF);
        pthread_mutex_unlock(&upgrade_process_lock);
        printf("send progress: %d\n", value);
        fflush(stdout);
        sleep(SEND_PERIOD_S);
    }
    return nullptr;
}
