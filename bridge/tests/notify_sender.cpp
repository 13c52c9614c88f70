// Second process of the Windows notification test: finds the hidden notification windows
// of a process by their class name and sends each a device-change broadcast.
//   bridge_notify_sender PID CODE PATH
// Exit status: the number of windows that took the message (0 when none), 100 on bad
// arguments.
#include <windows.h>
#include <dbt.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 4 || strlen(argv[3]) > 1000) {
        return 100;
    }
    DWORD pid = (DWORD)strtoul(argv[1], nullptr, 10);
    WPARAM code = (WPARAM)strtoul(argv[2], nullptr, 0);
    union {
        DEV_BROADCAST_DEVICEINTERFACE_A bc;
        char bytes[sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + 1024];
    } message;
    memset(&message, 0, sizeof(message));
    size_t length = strlen(argv[3]);
    message.bc.dbcc_size =
        (DWORD)(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + length + 1);
    message.bc.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message.bc.dbcc_classguid = {
        0x5446F048, 0x98B4, 0x4EF0, {0x96, 0xE8, 0x27, 0x99, 0x4B, 0xAC, 0x0D, 0x00}};
    memcpy(message.bc.dbcc_name, argv[3], length + 1);
    int reached = 0;
    for (HWND w = FindWindowExA(NULL, NULL, "KT750PAR_NotifyWnd", NULL); w != NULL;
         w = FindWindowExA(NULL, w, "KT750PAR_NotifyWnd", NULL)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        DWORD_PTR result = 0;
        if (owner == pid && SendMessageTimeoutA(w, WM_DEVICECHANGE, code, (LPARAM)&message.bc,
                                                SMTO_BLOCK, 20000, &result)) {
            reached++;
        }
    }
    return reached;
}
