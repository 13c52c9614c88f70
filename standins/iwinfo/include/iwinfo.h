/* Wireless information interface used by the daemon's Wi-Fi monitor.
 *
 * This is our own small library with the calling convention the daemon needs from the
 * platform's wireless information library: look up the backend of an interface, then ask
 * that backend for the interface's BSSID. On the module the build links the platform's
 * library instead (ROVENDALE_IWINFO=system) and this header is not used.
 *
 * Where the BSSID comes from:
 *   - IWINFO_STANDIN_DIR set: the first line of "$IWINFO_STANDIN_DIR/<ifname>.bssid"; the
 *     query fails when that file is missing. Tests and the simulation rig use this.
 *   - otherwise: the kernel's wireless extensions ("get AP address" request); the query
 *     fails when the interface does not exist or is not wireless.
 */
#ifndef ROVENDALE_IWINFO_STANDIN_H
#define ROVENDALE_IWINFO_STANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the text a BSSID query writes, terminator included: "XX:XX:XX:XX:XX:XX". */
#define IWINFO_BSSID_TEXT_SIZE 18

struct iwinfo_ops {
    const char *name;
    /* Writes the BSSID of ifname as text (at most IWINFO_BSSID_TEXT_SIZE bytes, terminated)
     * into buf; returns 0 on success, -1 on failure (buf then holds an empty text). */
    int (*bssid)(const char *ifname, char *buf);
};

/* Returns the backend for ifname, or null when the name is unusable. */
const struct iwinfo_ops *iwinfo_backend(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
