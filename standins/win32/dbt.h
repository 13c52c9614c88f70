// Device-change broadcast records of our Win32 layer for Linux: the WM_DEVICECHANGE codes
// and the device-interface broadcast, with the layout of 64-bit Windows (the interface
// record is 32 bytes up to and including the first name character and its padding).
#ifndef KT750_STANDIN_DBT_H
#define KT750_STANDIN_DBT_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEQUERYREMOVE 0x8001u
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002u
#define DBT_DEVICEREMOVEPENDING 0x8003u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u

typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_A, *PDEV_BROADCAST_DEVICEINTERFACE_A;

#ifdef __cplusplus
}
#endif

#endif
