/* Simulated chip, bus side: the devices behind the bus calls of the KT750A library.
 *
 * The simulated chip executes the command streams the library sends on its bulk pipe
 * (I2C, SPI, pin, input and output packets, 32 bytes each) and the I2C, parallel and
 * status control requests, against devices attached here:
 *
 *     int dev = ksim_add_device(NULL, 0x30);
 *     ksim_i2c_add_eeprom(dev, 8);                 // a 32 KiB EEPROM of type 8 at 0x50
 *     ksim_i2c_add_register_device(dev, 0x48);     // 256 registers at 7-bit address 0x48
 *     ksim_spi_add_flash(dev, 0, 1 << 20);         // 1 MiB SPI flash on chip select 0
 *     ksim_spi_add_loopback(dev, 1);               // data out wired to data in on select 1
 *
 * I2C. Streams run packet by packet: every packet must start with 0xAA, commands must not
 * run past their packet, and the bytes after 0x00 are ignored. A device byte that no device
 * acknowledges (absent, or an EEPROM in its write cycle) stops the stream: the bulk request
 * fails (the chip stalls its pipe) and the bytes read so far are discarded. Legacy control
 * requests fail the same way. EEPROMs follow the usual 24-series part for each type
 * (capacity below), take the address bits above their address bytes from device byte bits
 * 1-3, commit a page write at the stop condition (wrapping within the page), and stay in a
 * 5 ms write cycle during which they do not acknowledge. Simulated time advances only by
 * the stream delay commands (0x51 to 0x5F) and by 1 ms per status poll.
 *
 * SPI. Byte streams (0xA8 packets) go to the device whose chip select line is driven low
 * (select 0 to 3 on D0, D1, D2, D4; the line must be an output); with none selected the
 * chip reads 0xFF. A chip of version 0x20 requires an empty packet (first byte 0x00) after
 * every full SPI packet and fails the request otherwise. The bit-level pin stream clocks
 * the selected device on rising edges of D3 with D5 as data out; each sample (PIN_IN)
 * returns D0-D5 in bits 0-5 and the device's data line in bit 7.
 * The flash answers 0x9F (identification 4B 40 <log2 size>), 0x03 read, 0x06/0x04 write
 * enable/disable, 0x02 page program (256-byte pages, wrapping, clears bits only), 0x20 4 KiB
 * sector erase, 0x05 status (bit 0 busy for two status reads after a program or erase,
 * bit 1 write enabled).
 *
 * Pins. Lines 0-19 are the output groups of USBIO_SetOutput (D0-D5 are lines 0-5), kept in
 * the chip registers 0x06/0x16 (lines 0-7 data/direction), 0x05/0x15 (8-15) and 0x07
 * (16-19, data only: outputs) for both chip generations. Line 23 is an input only. An input
 * line reads the level set with ksim_pins_set_input.
 *
 * Parallel. In EPP mode (0 or 1) "data0" writes store at the address register and advance
 * it, "data1" writes set the address register, "data0" reads read at it and advance it,
 * "data1" reads return it. In memory mode (2) each of the two channels is a 4096-byte
 * memory written and read from its start. Bytes queued with ksim_feed_read are delivered
 * first; before any mode is set the pipes are plain queues.
 */
#ifndef KT750A_SIM_BUS_H
#define KT750A_SIM_BUS_H

#include "KT750A_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSIM_I2C_DEVICES 8

/* Capacity in bytes of the EEPROM the simulator uses for a type (0 to 12), 0 for others:
 * 128, 256, 512, 1 Ki, 2 Ki, 4 Ki, 8 Ki, 16 Ki, 32 Ki, 64 Ki, 128 Ki, 256 Ki, 512 Ki. */
unsigned ksim_eeprom_capacity(unsigned type);
/* Attaches an erased (0xFF) EEPROM of a type at device byte 0xA0 (one per chip). */
int ksim_i2c_add_eeprom(int device, unsigned type);
/* Direct access to the EEPROM's memory (no bus cycle). */
int ksim_eeprom_peek(int device, unsigned offset, void *bytes, unsigned count);
int ksim_eeprom_poke(int device, unsigned offset, const void *bytes, unsigned count);
/* A device with 256 byte registers at a 7-bit address: a write sets the register pointer
 * with its first byte and stores the rest from there; reads read from the pointer. */
int ksim_i2c_add_register_device(int device, unsigned address);
int ksim_i2c_get_register(int device, unsigned address, unsigned reg);
int ksim_i2c_set_register(int device, unsigned address, unsigned reg, unsigned char value);
/* Status polls during which a legacy control-request transfer stays busy (default 1);
 * -1 keeps it busy for ever. */
int ksim_i2c_set_busy_polls(int device, int polls);

typedef struct KSIM_I2C_STATS {
    unsigned packets; /* I2C stream packets executed */
    unsigned starts;  /* start and repeated start conditions */
    unsigned stops;
    unsigned nacks;       /* device bytes nobody acknowledged */
    unsigned pads;        /* 0x4A bytes */
    unsigned delay_ms;    /* total of the stream delay commands */
    unsigned mode_sets;   /* 0x60 + m commands */
    unsigned mode;        /* last m */
    unsigned errors;      /* malformed streams */
    unsigned page_writes; /* EEPROM write cycles started */
    unsigned legacy;      /* legacy and one-byte read control requests */
} KSIM_I2C_STATS;
int ksim_i2c_stats(int device, KSIM_I2C_STATS *stats);

/* SPI devices on chip select 0 to 3. size: power of two from 4 KiB to 16 MiB. */
int ksim_spi_add_flash(int device, unsigned select, unsigned size);
int ksim_spi_add_loopback(int device, unsigned select);
int ksim_spi_flash_peek(int device, unsigned select, unsigned offset, void *bytes, unsigned count);
/* Bytes of the last SPI byte stream as the chip put them on the wire: lane 0 the data
 * bytes; in two-stream mode lane 1 and lane 2 the two streams (each carried by one half of
 * every data byte, low nibble first). Returns the count. */
int ksim_spi_last(int device, int lane, void *bytes, unsigned size);
typedef struct KSIM_SPI_STATS {
    unsigned packets;       /* SPI data packets */
    unsigned empty_packets; /* empty packets (first byte 0x00) */
    unsigned bytes;         /* data bytes exchanged */
    unsigned bits;          /* bit-level clock edges */
    unsigned selects;       /* chip-select assertions */
    unsigned two_stream;    /* 1 when the last byte stream ran in two-stream mode */
    unsigned errors;
} KSIM_SPI_STATS;
int ksim_spi_stats(int device, KSIM_SPI_STATS *stats);

/* Pins: levels of lines 0-23 (what a sample reads) and directions of lines 0-19. */
int ksim_pins_get(int device, unsigned *levels, unsigned *directions);
int ksim_pins_set_input(int device, unsigned levels);

/* Parallel: the EPP address register and 256 registers; the memory-mode memories. */
int ksim_epp_get(int device, unsigned *address, unsigned char registers[256]);
int ksim_epp_set(int device, unsigned address, const unsigned char registers[256]);
int ksim_mem_peek(int device, int line, void *bytes, unsigned count);

/* Serial port as the setup registers configure it: baud rate from the prescaler and
 * divisor (rounded), line mode 0 to 4 (-1 when the registers hold none of them), and the
 * timeout register. */
int ksim_serial_get(int device, unsigned *baud, int *mode, unsigned *timeout);

#ifdef __cplusplus
}
#endif

#endif
