// Thread bodies that main starts (each without an argument). The serial threads are declared
// in links/serial.h.
#ifndef ROVENDALE_THREADS_H
#define ROVENDALE_THREADS_H

// Phone link: TCP server on serve_port, one phone at a time; reads into srv_sock_buf.
void *phone_handler(void *arg);

// Aircraft link: TCP client to airplane_ip:airplane_serve_port, reconnecting; reads into
// air_sock_buf.
void *air_handler(void *arg);

// Wi-Fi status monitor: polls the station state every 100 ms.
void *wifi_status_handler(void *arg);

#endif
