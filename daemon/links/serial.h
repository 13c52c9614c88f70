// Serial link to the controller's microcontroller: 115200 baud, 8N1, raw, binary frames.
//
// uart_handler reads the port into uart_buf; uart_process_handler hands what is pending to
// parse_uart_msg. Frames to the MCU leave through the serial link's write path (uart_write,
// link.h).
#ifndef ROVENDALE_LINKS_SERIAL_H
#define ROVENDALE_LINKS_SERIAL_H

// Opens the device read/write, not as controlling terminal, then makes reads blocking.
// Returns the descriptor, or -1 (nothing left open) when it cannot be opened or is not a
// terminal.
int UART_Open(const char *path);

// Configures the open port: speed (baud number; one not in the speed table leaves the speed
// unchanged), flow_ctrl 0/1 (RTS/CTS), databits 5..8, stopbits 1/2, parity one of N n O o E e
// S s. Raw mode, VMIN 1, VTIME 1, pending input and output discarded. Returns 0 or -1.
int UART_Set(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity);

// Thread body of the serial reader: sends the start command 0xE0 three times, then reads the
// port into uart_buf. Creates uart_buf_lock and uart_data_cond and starts uart_process_handler.
void *uart_handler(void *arg);

// Thread body of the serial processing thread: waits for pending bytes, calls parse_uart_msg.
void *uart_process_handler(void *arg);

// One append of n freshly read bytes (uart_read_buf) to uart_buf under uart_buf_lock, once
// uart_buf_recv_index + n stays below UART_BUF_SIZE: waits on uart_room_cond until the
// processing thread has made room. Signals uart_data_cond. Returns 1 when appended, 0 for a
// count that can never fit (n < 1 or n >= UART_BUF_SIZE).
int uart_append(const unsigned char *data, int n);

#endif
