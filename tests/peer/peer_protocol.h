/* What the test peer (quelby-test-peer) serves and how to make it misbehave. Plain C, shared by
 * the peer and the C++ tests, so that tests compute expected values from the same definitions.
 *
 * Data map. Every table holds all 65536 addresses and starts with these values:
 *   coil a            ON when a % 3 == 0
 *   discrete input a  ON when a % 2 == 1
 *   holding reg. a    (a * 7 + 3) & 0xFFFF
 *   input reg. a      a ^ 0x5A5A
 * Coils and holding registers are writable (functions 5, 6, 15, 16); later normal reads see the
 * writes. Each peer process starts from the initial values.
 *
 * Fault modes. A read (functions 1 to 4) whose start address lies in one of the bands below is
 * answered by a crafted reply instead of a normal one. Every other start address, and every
 * write, is served normally by libmodbus (which answers ranges past 65535, or counts over 2000
 * bits or 125 registers, with exception 2 or 3). The crafted reply carries the *initial* values of
 * addresses 0 .. count-1 of the table read, whatever the start address and whatever was written
 * since, so that a late or faulty reply can be told from a normal one. With a count of 0, or over
 * 2000 bits or 125 registers, a fault address is served normally instead.
 *
 * Crafted reply frames: TCP: transaction id and unit echoed from the request, protocol id 0,
 * length = bytes after the length field; RTU: unit, PDU, CRC-16/MODBUS low byte first.
 *
 * Units. Over RTU the peer answers only its own unit (--unit, default 1): requests for other units
 * get no reply at all, as on a real bus; unit 0 (broadcast) requests are carried out (writes
 * included) but not answered. Over TCP libmodbus answers every unit id and echoes the request's,
 * unless --answer-units names the only ones answered. A server ID report (function 17) is
 * libmodbus's: server ID 0xB4, run indicator 0xFF, "LMB" and libmodbus's version.
 *
 * Delays and pieces never hold up other TCP clients: each client's pending reply goes out on its
 * own schedule while the peer keeps serving the rest. Over RTU the peer finishes one reply before
 * it reads the next request, like a slow slave on a bus. */

#ifndef QUELBY_TESTS_PEER_PEER_PROTOCOL_H_
#define QUELBY_TESTS_PEER_PEER_PROTOCOL_H_

#include <stdint.h>

#define QUELBY_PEER_DEFAULT_UNIT 1
#define QUELBY_PEER_DEFAULT_BAUD 115200

/* First word of the line the peer prints once it serves: "READY <port>" (TCP) or "READY" (RTU). */
#define QUELBY_PEER_READY "READY"

/* 10000 + d, d = 0..999: a correct reply, sent d * 10 ms after the request arrived. */
#define QUELBY_PEER_DELAY_BASE 10000
#define QUELBY_PEER_DELAY_ADDRESS(ms) (QUELBY_PEER_DELAY_BASE + (ms) / 10)

/* 11000: no reply at all. */
#define QUELBY_PEER_SILENT 11000

/* 11100 + c, c = 0..255: the exception reply (function | 0x80, c). */
#define QUELBY_PEER_EXCEPTION_BASE 11100
#define QUELBY_PEER_EXCEPTION_ADDRESS(code) (QUELBY_PEER_EXCEPTION_BASE + (code))

/* 11400: the reply in two pieces, the first (length + 1) / 2 bytes, then after
 * QUELBY_PEER_SPLIT_GAP_MS the rest. */
#define QUELBY_PEER_SPLIT 11400
#define QUELBY_PEER_SPLIT_GAP_MS 50

/* 11500 + g, g = 0..99: the reply one byte at a time, g ms between bytes. */
#define QUELBY_PEER_TRICKLE_BASE 11500
#define QUELBY_PEER_TRICKLE_ADDRESS(gap_ms) (QUELBY_PEER_TRICKLE_BASE + (gap_ms))

/* 11600: RTU: both CRC bytes inverted (XOR 0xFF). TCP: a plain crafted reply (no CRC there). */
#define QUELBY_PEER_BAD_CRC 11600

/* 11700 + n, n = 0..99: the complete frame (RTU: CRC included; TCP: MBAP length unchanged) with
 * its last n bytes left out; at least one byte is always sent. */
#define QUELBY_PEER_SHORT_BASE 11700
#define QUELBY_PEER_SHORT_ADDRESS(dropped) (QUELBY_PEER_SHORT_BASE + (dropped))

/* 11800: byte count 255 followed by the normal data only (RTU CRC and TCP length match the bytes
 * actually sent). */
#define QUELBY_PEER_BIG_BYTE_COUNT 11800

/* 11900: unit id of the reply is quelby_peer_wrong_unit(request unit); frame otherwise valid. */
#define QUELBY_PEER_WRONG_UNIT 11900

/* 12000: function code of the reply is quelby_peer_wrong_function(request function); the data is
 * still that of the function requested. */
#define QUELBY_PEER_WRONG_FUNCTION 12000

/* 12100 and 12200: TCP: the MBAP length field says 0 or 300, the rest of the frame is as normal.
 * RTU: a plain crafted reply. */
#define QUELBY_PEER_MBAP_LENGTH_0 12100
#define QUELBY_PEER_MBAP_LENGTH_300 12200

/* 12300 + g, g = 0..99: the reply in two pieces like 11400, with g ms between them. */
#define QUELBY_PEER_SPLIT_GAP_BASE 12300
#define QUELBY_PEER_SPLIT_GAP_ADDRESS(gap_ms) (QUELBY_PEER_SPLIT_GAP_BASE + (gap_ms))

/* 12400: the byte count one less than the data that follows (2 * count - 1 for registers,
 * (count + 7) / 8 - 1 for bits); the frame's length, CRC and MBAP length are those of a normal
 * reply. */
#define QUELBY_PEER_SHORT_BYTE_COUNT 12400

/* 12500: TCP: protocol identifier 1. RTU: a plain crafted reply. */
#define QUELBY_PEER_PROTOCOL_ID_1 12500

/* 12600: TCP: the transaction identifier of the request plus 1. RTU: a plain crafted reply. */
#define QUELBY_PEER_WRONG_TRANSACTION 12600

/* Initial data map values. */
static inline int quelby_peer_coil(uint32_t address) { return address % 3 == 0; }

static inline int quelby_peer_discrete_input(uint32_t address) { return address % 2 == 1; }

static inline uint16_t quelby_peer_holding_register(uint32_t address) {
  return (uint16_t)((address * 7 + 3) & 0xFFFF);
}

static inline uint16_t quelby_peer_input_register(uint32_t address) {
  return (uint16_t)((address ^ 0x5A5A) & 0xFFFF);
}

/* Initial value read by function 1, 2, 3 or 4 at an address (bits as 0 or 1); 0 for any other
 * function. */
static inline uint16_t quelby_peer_initial_value(int function, uint32_t address) {
  switch (function) {
    case 1:
      return (uint16_t)quelby_peer_coil(address);
    case 2:
      return (uint16_t)quelby_peer_discrete_input(address);
    case 3:
      return quelby_peer_holding_register(address);
    case 4:
      return quelby_peer_input_register(address);
    default:
      return 0;
  }
}

static inline uint8_t quelby_peer_wrong_unit(uint8_t unit) { return (uint8_t)(unit + 1); }

/* Another read function: 1 -> 2 -> 3 -> 4 -> 1. */
static inline uint8_t quelby_peer_wrong_function(uint8_t function) {
  return (uint8_t)(function % 4 + 1);
}

#endif /* QUELBY_TESTS_PEER_PEER_PROTOCOL_H_ */
