/* Small wireless information library for hosts without the platform's own one.
 * See include/iwinfo.h for where the answers come from. */
#include "iwinfo.h"

#include <linux/wireless.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Interface names longer than the kernel accepts cannot name an interface, and they must
 * not be cut short into the name of another one. */
static int usable_ifname(const char *ifname) {
    return ifname != NULL && ifname[0] != '\0' && strlen(ifname) < IFNAMSIZ &&
           strchr(ifname, '/') == NULL;
}

/* First line of "$IWINFO_STANDIN_DIR/<ifname>.bssid", at most 17 characters. */
static int bssid_from_file(const char *dir, const char *ifname, char *buf) {
    char path[512];
    int n = snprintf(path, sizeof(path), "%s/%s.bssid", dir, ifname);
    if (n < 0 || (size_t)n >= sizeof(path))
        return -1;
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    char line[IWINFO_BSSID_TEXT_SIZE + 1];
    int ok = fgets(line, sizeof(line), f) != NULL;
    fclose(f);
    if (!ok)
        return -1;
    size_t len = strcspn(line, "\r\n");
    if (len > IWINFO_BSSID_TEXT_SIZE - 1)
        len = IWINFO_BSSID_TEXT_SIZE - 1;
    memcpy(buf, line, len);
    buf[len] = '\0';
    return 0;
}

/* The access point the interface is associated with, as the wireless extensions report it
 * (all zeros while not associated). */
static int bssid_from_kernel(const char *ifname, char *buf) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct iwreq wrq;
    memset(&wrq, 0, sizeof(wrq));
    memcpy(wrq.ifr_name, ifname, strlen(ifname));
    int rc = ioctl(fd, SIOCGIWAP, &wrq);
    close(fd);
    if (rc < 0)
        return -1;
    const unsigned char *mac = (const unsigned char *)wrq.u.ap_addr.sa_data;
    snprintf(buf, IWINFO_BSSID_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return 0;
}

static int standin_bssid(const char *ifname, char *buf) {
    if (buf == NULL)
        return -1;
    buf[0] = '\0';
    if (!usable_ifname(ifname))
        return -1;
    const char *dir = getenv("IWINFO_STANDIN_DIR");
    if (dir != NULL)
        return bssid_from_file(dir, ifname, buf);
    return bssid_from_kernel(ifname, buf);
}

static const struct iwinfo_ops standin_ops = {"standin", standin_bssid};

const struct iwinfo_ops *iwinfo_backend(const char *ifname) {
    return usable_ifname(ifname) ? &standin_ops : NULL;
}
