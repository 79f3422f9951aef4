/* quelby-test-peer: a Modbus slave on libmodbus for the tests, with fault modes chosen by magic
 * read addresses (see peer_protocol.h).
 *
 *   quelby-test-peer --tcp PORT [--unit N] [--close-after N] [--answer-units LIST]  Modbus TCP
 *   quelby-test-peer --rtu-tcp PORT [--unit N] [--close-after N] RTU frames over TCP
 *   quelby-test-peer --udp PORT [--unit N]                       Modbus UDP (MBAP datagrams)
 *   quelby-test-peer --rtu-udp PORT [--unit N]                   RTU frames in datagrams
 *   quelby-test-peer --rtu DEVICE [--baud N] [--unit N]          Modbus RTU on a serial line
 *   quelby-test-peer --ascii DEVICE [--baud N] [--data-bits 7|8] [--unit N]   Modbus ASCII
 *
 * libmodbus speaks Modbus TCP and RTU (also RTU over a TCP stream); for UDP and ASCII the peer
 * takes the frames apart itself and lets libmodbus answer the request through a socket pair, so
 * the replies are still libmodbus's. Prints "READY <port>" (network; PORT 0 lets the kernel
 * choose) or "READY" (serial) once it serves. Over Modbus TCP libmodbus answers every unit;
 * --answer-units 3,7 makes the peer answer only those, like a gateway with two slaves behind it
 * (the others get no reply). It exits 0 on SIGTERM or SIGINT and when its parent
 * dies. */

#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "peer_protocol.h"

enum { kMaxFrame = 600, kMaxClients = 64, kMaxPending = 64, kTableSize = 65536 };

typedef enum {
  kFaultNone,
  kFaultDelay,
  kFaultSilent,
  kFaultException,
  kFaultSplit,
  kFaultTrickle,
  kFaultBadCrc,
  kFaultShort,
  kFaultBigByteCount,
  kFaultWrongUnit,
  kFaultWrongFunction,
  kFaultMbapLength0,
  kFaultMbapLength300,
  kFaultSplitGap,
  kFaultShortByteCount,
  kFaultProtocolId,
  kFaultWrongTransaction,
} Fault;

/* A crafted reply on its way out, possibly in timed pieces. */
typedef struct {
  uint8_t bytes[kMaxFrame];
  int length;
  int sent;
  int piece; /* bytes per write; 0 sends the rest at once */
  int gap_ms;
  int64_t due_ms;
  int active;
  /* Datagrams: where they go; each piece is a datagram of its own. */
  struct sockaddr_storage to;
  socklen_t to_length;
} Outgoing;

typedef struct {
  int fd; /* -1 for a free slot */
  int replies;
  Outgoing out;
} Client;

/* How requests and replies travel. */
typedef enum {
  kWireTcp,    /* MBAP on a TCP stream */
  kWireRtuTcp, /* RTU frames on a TCP stream */
  kWireUdp,    /* MBAP in datagrams */
  kWireRtuUdp, /* RTU frames in datagrams */
  kWireRtu,    /* RTU frames on a serial line */
  kWireAscii,  /* ASCII frames on a serial line */
} Wire;

typedef struct {
  modbus_t* ctx;
  modbus_mapping_t* map;
  Wire wire;
  int close_after;
  int unit;
  /* Modbus TCP: the units answered, when answer_units_given. */
  int answer_units_given;
  uint8_t answer_units[256];
  const char* device; /* serial wires */
  int baud;
  int data_bits;
  /* UDP and ASCII: libmodbus answers into pair[0]; the reply is read from pair[1]. */
  int pair[2];
} Peer;

static int wire_is_mbap(Wire wire) { return wire == kWireTcp || wire == kWireUdp; }
static int wire_is_stream(Wire wire) { return wire == kWireTcp || wire == kWireRtuTcp; }
static int wire_is_serial(Wire wire) { return wire == kWireRtu || wire == kWireAscii; }

static void die(const char* what) {
  fprintf(stderr, "quelby-test-peer: %s\n", what);
  exit(1);
}

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(int64_t ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (ms > 0 && nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

/* Kept apart from libmodbus's CRC on purpose: the crafted frames must not depend on the library
 * that the tests compare them against. The same for the LRC and hexadecimal of ASCII frames. */
static uint16_t crc16_modbus(const uint8_t* bytes, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

static uint8_t lrc(const uint8_t* bytes, int length) {
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = (uint8_t)(sum + bytes[i]);
  return (uint8_t)-sum;
}

/* ":" + unit and PDU in upper-case hexadecimal + LRC + CR LF; `lrc_xor` spoils the LRC. */
static int ascii_frame(const uint8_t* unit_pdu, int length, uint8_t lrc_xor, uint8_t* out) {
  static const char digits[] = "0123456789ABCDEF";
  int at = 0;
  out[at++] = ':';
  for (int i = 0; i <= length; ++i) {
    uint8_t b = i < length ? unit_pdu[i] : (uint8_t)(lrc(unit_pdu, length) ^ lrc_xor);
    out[at++] = (uint8_t)digits[b >> 4];
    out[at++] = (uint8_t)digits[b & 0x0F];
  }
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

static int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* An ASCII line (":" to LF) as an RTU frame with its CRC; -1 when it is no intact frame. */
static int ascii_to_rtu(const uint8_t* line, int length, uint8_t* rtu) {
  if (length < 9 || line[0] != ':' || line[length - 2] != '\r' || line[length - 1] != '\n' ||
      (length - 3) % 2 != 0) {
    return -1;
  }
  int bytes = (length - 3) / 2;
  for (int i = 0; i < bytes; ++i) {
    int high = hex_value(line[1 + 2 * i]);
    int low = hex_value(line[2 + 2 * i]);
    if (high < 0 || low < 0) return -1;
    rtu[i] = (uint8_t)(high << 4 | low);
  }
  if (lrc(rtu, bytes - 1) != rtu[bytes - 1]) return -1;
  int n = bytes - 1; /* without the LRC */
  uint16_t crc = crc16_modbus(rtu, n);
  rtu[n++] = (uint8_t)(crc & 0xFF);
  rtu[n++] = (uint8_t)(crc >> 8);
  return n;
}

/* Nothing needs cleaning up that the kernel does not, so leave at once, even mid-reply. */
static void on_stop_signal(int sig) {
  (void)sig;
  _exit(0);
}

static Fault classify(uint16_t address, int* param) {
  *param = 0;
  if (address >= QUELBY_PEER_DELAY_BASE && address < QUELBY_PEER_DELAY_BASE + 1000) {
    *param = address - QUELBY_PEER_DELAY_BASE;
    return kFaultDelay;
  }
  if (address == QUELBY_PEER_SILENT) return kFaultSilent;
  if (address >= QUELBY_PEER_EXCEPTION_BASE && address <= QUELBY_PEER_EXCEPTION_BASE + 255) {
    *param = address - QUELBY_PEER_EXCEPTION_BASE;
    return kFaultException;
  }
  if (address == QUELBY_PEER_SPLIT) return kFaultSplit;
  if (address >= QUELBY_PEER_TRICKLE_BASE && address < QUELBY_PEER_TRICKLE_BASE + 100) {
    *param = address - QUELBY_PEER_TRICKLE_BASE;
    return kFaultTrickle;
  }
  if (address == QUELBY_PEER_BAD_CRC) return kFaultBadCrc;
  if (address >= QUELBY_PEER_SHORT_BASE && address < QUELBY_PEER_SHORT_BASE + 100) {
    *param = address - QUELBY_PEER_SHORT_BASE;
    return kFaultShort;
  }
  if (address == QUELBY_PEER_BIG_BYTE_COUNT) return kFaultBigByteCount;
  if (address == QUELBY_PEER_WRONG_UNIT) return kFaultWrongUnit;
  if (address == QUELBY_PEER_WRONG_FUNCTION) return kFaultWrongFunction;
  if (address == QUELBY_PEER_MBAP_LENGTH_0) return kFaultMbapLength0;
  if (address == QUELBY_PEER_MBAP_LENGTH_300) return kFaultMbapLength300;
  if (address >= QUELBY_PEER_SPLIT_GAP_BASE && address < QUELBY_PEER_SPLIT_GAP_BASE + 100) {
    *param = address - QUELBY_PEER_SPLIT_GAP_BASE;
    return kFaultSplitGap;
  }
  if (address == QUELBY_PEER_SHORT_BYTE_COUNT) return kFaultShortByteCount;
  if (address == QUELBY_PEER_PROTOCOL_ID_1) return kFaultProtocolId;
  if (address == QUELBY_PEER_WRONG_TRANSACTION) return kFaultWrongTransaction;
  return kFaultNone;
}

/* Builds the crafted reply for a read at a fault address. Returns -1 when the request is not one
 * (serve it normally), 0 when it gets no reply, 1 when `out` holds the reply. */
static int craft_reply(const Peer* peer, const uint8_t* req, int req_length, Outgoing* out) {
  int offset = modbus_get_header_length(peer->ctx);
  if (req_length < offset + 5) return -1;
  uint8_t unit = req[offset - 1];
  uint8_t function = req[offset];
  uint16_t address = (uint16_t)(req[offset + 1] << 8 | req[offset + 2]);
  int count = req[offset + 3] << 8 | req[offset + 4];
  if (function < 1 || function > 4) return -1;
  if (!wire_is_mbap(peer->wire) && unit == 0) return -1; /* broadcast: libmodbus stays silent */
  int bits = function <= 2;
  if (count < 1 || count > (bits ? 2000 : 125)) return -1;
  int param;
  Fault fault = classify(address, &param);
  if (fault == kFaultNone) return -1;
  if (fault == kFaultSilent) return 0;

  uint8_t pdu[260];
  int pdu_length;
  if (fault == kFaultException) {
    pdu[0] = (uint8_t)(function | 0x80);
    pdu[1] = (uint8_t)param;
    pdu_length = 2;
  } else {
    int data_length = bits ? (count + 7) / 8 : count * 2;
    pdu[0] = fault == kFaultWrongFunction ? quelby_peer_wrong_function(function) : function;
    pdu[1] = fault == kFaultBigByteCount     ? 255
             : fault == kFaultShortByteCount ? (uint8_t)(data_length - 1)
                                             : (uint8_t)data_length;
    memset(pdu + 2, 0, (size_t)data_length);
    for (int i = 0; i < count; ++i) {
      uint16_t value = quelby_peer_initial_value(function, (uint32_t)i);
      if (bits) {
        if (value) pdu[2 + i / 8] |= (uint8_t)(1 << (i % 8));
      } else {
        pdu[2 + 2 * i] = (uint8_t)(value >> 8);
        pdu[3 + 2 * i] = (uint8_t)(value & 0xFF);
      }
    }
    pdu_length = 2 + data_length;
  }
  uint8_t reply_unit = fault == kFaultWrongUnit ? quelby_peer_wrong_unit(unit) : unit;

  memset(out, 0, sizeof(*out));
  uint8_t* frame = out->bytes;
  int length = 0;
  if (wire_is_mbap(peer->wire)) {
    int mbap_length = 1 + pdu_length;
    if (fault == kFaultMbapLength0) mbap_length = 0;
    if (fault == kFaultMbapLength300) mbap_length = 300;
    uint16_t transaction = (uint16_t)(req[0] << 8 | req[1]);
    if (fault == kFaultWrongTransaction) ++transaction;
    frame[0] = (uint8_t)(transaction >> 8);
    frame[1] = (uint8_t)(transaction & 0xFF);
    frame[2] = 0;
    frame[3] = fault == kFaultProtocolId ? 1 : 0;
    frame[4] = (uint8_t)(mbap_length >> 8);
    frame[5] = (uint8_t)(mbap_length & 0xFF);
    frame[6] = reply_unit;
    memcpy(frame + 7, pdu, (size_t)pdu_length);
    length = 7 + pdu_length;
  } else if (peer->wire == kWireAscii) {
    uint8_t unit_pdu[260];
    unit_pdu[0] = reply_unit;
    memcpy(unit_pdu + 1, pdu, (size_t)pdu_length);
    length = ascii_frame(unit_pdu, 1 + pdu_length, fault == kFaultBadCrc ? 0xFF : 0, frame);
  } else {
    frame[0] = reply_unit;
    memcpy(frame + 1, pdu, (size_t)pdu_length);
    length = 1 + pdu_length;
    uint16_t crc = crc16_modbus(frame, length);
    if (fault == kFaultBadCrc) crc ^= 0xFFFF;
    frame[length++] = (uint8_t)(crc & 0xFF);
    frame[length++] = (uint8_t)(crc >> 8);
  }
  if (fault == kFaultShort) length = param < length ? length - param : 1;

  out->length = length;
  out->due_ms = now_ms() + (fault == kFaultDelay ? (int64_t)param * 10 : 0);
  if (fault == kFaultSplit || fault == kFaultSplitGap) {
    out->piece = (length + 1) / 2;
    out->gap_ms = fault == kFaultSplit ? QUELBY_PEER_SPLIT_GAP_MS : param;
  } else if (fault == kFaultTrickle) {
    out->piece = 1;
    out->gap_ms = param;
  }
  out->active = 1;
  return 1;
}

static int write_all(int fd, Wire wire, const Outgoing* out, const uint8_t* bytes, int length) {
  if (wire == kWireUdp || wire == kWireRtuUdp) {
    return sendto(fd, bytes, (size_t)length, 0, (const struct sockaddr*)&out->to, out->to_length) ==
                   length
               ? 0
               : -1;
  }
  int tcp = wire_is_stream(wire);
  while (length > 0) {
    ssize_t n =
        tcp ? send(fd, bytes, (size_t)length, MSG_NOSIGNAL) : write(fd, bytes, (size_t)length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= (int)n;
  }
  /* On a real line the gap before the next piece must start when this one has left. */
  if (!tcp) tcdrain(fd);
  return 0;
}

/* Writes every piece that is due. Returns 1 once the whole reply is out, 0 while pieces remain,
 * -1 when writing failed. */
static int send_due(int fd, Wire wire, Outgoing* out) {
  while (out->active && now_ms() >= out->due_ms) {
    int rest = out->length - out->sent;
    int chunk = out->piece > 0 && out->piece < rest ? out->piece : rest;
    if (write_all(fd, wire, out, out->bytes + out->sent, chunk) < 0) {
      out->active = 0;
      return -1;
    }
    out->sent += chunk;
    if (out->sent == out->length) {
      out->active = 0;
      return 1;
    }
    out->due_ms = now_ms() + out->gap_ms;
  }
  return 0;
}

/* A socket of `type` bound to 127.0.0.1:port (0: any port), listening when it is a stream. */
static int open_bound(int type, int port, int* actual_port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_length = sizeof(addr);
  if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0 ||
      (type == SOCK_STREAM && listen(fd, 16) < 0) ||
      getsockname(fd, (struct sockaddr*)&addr, &addr_length) < 0) {
    close(fd);
    return -1;
  }
  *actual_port = ntohs(addr.sin_port);
  return fd;
}

static void drop_client(Client* client) {
  close(client->fd);
  client->fd = -1;
  client->out.active = 0;
}

static void reply_sent(const Peer* peer, Client* client) {
  ++client->replies;
  if (peer->close_after > 0 && client->replies >= peer->close_after) drop_client(client);
}

static void handle_sent_result(const Peer* peer, Client* client, int result) {
  if (result < 0) {
    drop_client(client);
  } else if (result > 0) {
    reply_sent(peer, client);
  }
}

static modbus_t* new_rtu_context(const Peer* peer) {
  /* Over a network or a socket pair the device is never opened: the socket is set instead. */
  modbus_t* ctx =
      modbus_new_rtu(peer->device != NULL ? peer->device : "/dev/null", peer->baud, 'N', 8, 1);
  if (ctx == NULL) die("cannot create the libmodbus context");
  modbus_set_debug(ctx, 0);
  if (modbus_set_slave(ctx, peer->unit) != 0) die("libmodbus refuses this unit over RTU (0-247)");
  /* The bytes of one request come together; a long pause means a broken frame, and waiting
   * half a second for its rest would only delay the next one. */
  modbus_set_byte_timeout(ctx, 0, 50000);
  return ctx;
}

/* After a request for another unit libmodbus would take the next frame for that unit's reply
 * and drop it, but no other slave answers here: go on with a fresh context on the same line. */
static void renew_rtu_context(Peer* peer) {
  modbus_t* fresh = new_rtu_context(peer);
  modbus_set_socket(fresh, modbus_get_socket(peer->ctx));
  modbus_free(peer->ctx); /* frees without closing the line */
  peer->ctx = fresh;
}

/* Serves a request that has arrived whole (UDP, ASCII), in the layout of peer->ctx (MBAP, or
 * unit + PDU + CRC): a crafted reply for a fault address, else libmodbus's reply, taken from the
 * socket pair and framed for the wire. Returns 1 with `out` filled, or 0 for no reply. */
static int serve_request(Peer* peer, const uint8_t* req, int length, Outgoing* out) {
  if (!wire_is_mbap(peer->wire)) {
    if (length < 4 || crc16_modbus(req, length) != 0) return 0;
    /* Like a slave on a bus: another unit's request is not ours to answer. */
    if (req[0] != peer->unit && req[0] != 0) return 0;
  }
  int crafted = craft_reply(peer, req, length, out);
  if (crafted >= 0) return crafted;
  if (modbus_reply(peer->ctx, req, length, peer->map) <= 0) return 0; /* a broadcast */
  uint8_t reply[kMaxFrame];
  ssize_t n = recv(peer->pair[1], reply, sizeof(reply), MSG_DONTWAIT);
  if (n <= 0) return 0;
  memset(out, 0, sizeof(*out));
  if (peer->wire == kWireAscii) {
    out->length = ascii_frame(reply, (int)n - 2, 0, out->bytes); /* the CRC becomes the LRC */
  } else {
    memcpy(out->bytes, reply, (size_t)n);
    out->length = (int)n;
  }
  out->due_ms = now_ms();
  out->active = 1;
  return 1;
}

static void serve_tcp_request(Peer* peer, Client* client) {
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(peer->ctx, client->fd);
  int length = modbus_receive(peer->ctx, req);
  if (length < 0) {
    drop_client(client); /* closed by the client, or a request that never completed */
    return;
  }
  if (length == 0) {
    /* RTU on a stream: a request for another unit, which nobody here answers. */
    if (peer->wire == kWireRtuTcp) renew_rtu_context(peer);
    return;
  }
  if (peer->answer_units_given &&
      !peer->answer_units[req[modbus_get_header_length(peer->ctx) - 1]]) {
    return; /* a unit nobody answers here */
  }
  int crafted = craft_reply(peer, req, length, &client->out);
  if (crafted > 0) {
    handle_sent_result(peer, client, send_due(client->fd, peer->wire, &client->out));
  } else if (crafted < 0) {
    int sent = modbus_reply(peer->ctx, req, length, peer->map);
    handle_sent_result(peer, client, sent < 0 ? -1 : sent > 0);
  }
}

static void run_tcp(Peer* peer, int port) {
  int actual_port = 0;
  int listener = open_bound(SOCK_STREAM, port, &actual_port);
  if (listener < 0) die("cannot listen on the TCP port");
  printf("%s %d\n", QUELBY_PEER_READY, actual_port);
  fflush(stdout);

  Client clients[kMaxClients];
  for (int i = 0; i < kMaxClients; ++i) clients[i].fd = -1;
  for (;;) {
    struct pollfd fds[1 + kMaxClients];
    int owner[1 + kMaxClients];
    int count = 0;
    int timeout = -1;
    fds[count].fd = listener;
    fds[count].events = POLLIN;
    owner[count++] = -1;
    int64_t now = now_ms();
    for (int i = 0; i < kMaxClients; ++i) {
      if (clients[i].fd < 0) continue;
      /* A client with a reply still going out is not read, so its replies keep their order. */
      fds[count].fd = clients[i].fd;
      fds[count].events = clients[i].out.active ? 0 : POLLIN;
      owner[count++] = i;
      if (clients[i].out.active) {
        int64_t wait = clients[i].out.due_ms - now;
        if (wait < 0) wait = 0;
        if (timeout < 0 || wait < timeout) timeout = (int)wait;
      }
    }
    if (poll(fds, (nfds_t)count, timeout) < 0) {
      if (errno == EINTR) continue;
      die("poll failed");
    }
    for (int i = 0; i < kMaxClients; ++i) {
      if (clients[i].fd >= 0 && clients[i].out.active) {
        handle_sent_result(peer, &clients[i], send_due(clients[i].fd, peer->wire, &clients[i].out));
      }
    }
    for (int k = 1; k < count; ++k) {
      Client* client = &clients[owner[k]];
      if (client->fd != fds[k].fd || client->out.active) continue;
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) serve_tcp_request(peer, client);
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int slot = -1;
      for (int i = 0; i < kMaxClients && slot < 0; ++i) {
        if (clients[i].fd < 0) slot = i;
      }
      if (slot < 0) {
        close(fd);
        continue;
      }
      /* Pieces of a reply must leave as separate segments, not wait for an acknowledgement. */
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      memset(&clients[slot], 0, sizeof(clients[slot]));
      clients[slot].fd = fd;
    }
  }
}

static void run_rtu(Peer* peer) {
  if (modbus_connect(peer->ctx) < 0) die("cannot open the serial device");
  printf("%s\n", QUELBY_PEER_READY);
  fflush(stdout);
  int fd = modbus_get_socket(peer->ctx);
  for (;;) {
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    int length = modbus_receive(peer->ctx, req);
    if (length < 0) {
      if (errno == EIO || errno == EBADF || errno == ECONNRESET || errno == ENXIO) {
        die("serial device lost");
      }
      modbus_flush(peer->ctx); /* a garbled or incomplete request: drop what else is buffered */
      continue;
    }
    if (length == 0) {
      renew_rtu_context(peer); /* a request for another unit */
      continue;
    }
    Outgoing out = {0};
    int crafted = craft_reply(peer, req, length, &out);
    if (crafted < 0) {
      modbus_reply(peer->ctx, req, length, peer->map);
      continue;
    }
    while (out.active) {
      int64_t wait = out.due_ms - now_ms();
      if (wait > 0) sleep_ms(wait);
      if (send_due(fd, peer->wire, &out) < 0) die("serial write failed");
    }
  }
}

/* UDP: every datagram is a request; replies wait on their own schedules, so a delayed reply
 * does not hold up the next request's (a late reply can overtake nothing but can be overtaken). */
static void run_datagrams(Peer* peer, int port) {
  int actual_port = 0;
  int fd = open_bound(SOCK_DGRAM, port, &actual_port);
  if (fd < 0) die("cannot bind the UDP port");
  printf("%s %d\n", QUELBY_PEER_READY, actual_port);
  fflush(stdout);

  static Outgoing pending[kMaxPending];
  for (;;) {
    int timeout = -1;
    int64_t now = now_ms();
    for (int i = 0; i < kMaxPending; ++i) {
      if (!pending[i].active) continue;
      int64_t wait = pending[i].due_ms - now;
      if (wait < 0) wait = 0;
      if (timeout < 0 || wait < timeout) timeout = (int)wait;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout) < 0) {
      if (errno == EINTR) continue;
      die("poll failed");
    }
    for (int i = 0; i < kMaxPending; ++i) {
      if (pending[i].active) send_due(fd, peer->wire, &pending[i]);
    }
    if ((p.revents & POLLIN) == 0) continue;
    uint8_t req[kMaxFrame];
    struct sockaddr_storage from;
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd, req, sizeof(req), 0, (struct sockaddr*)&from, &from_length);
    if (n <= 0) continue;
    Outgoing* out = NULL;
    for (int i = 0; i < kMaxPending && out == NULL; ++i) {
      if (!pending[i].active) out = &pending[i];
    }
    if (out == NULL) continue; /* too many replies on their way: drop the request */
    if (serve_request(peer, req, (int)n, out) <= 0) continue;
    out->to = from;
    out->to_length = from_length;
    send_due(fd, peer->wire, out);
  }
}

static void set_data_bits(int fd, int data_bits) {
  struct termios attributes;
  if (tcgetattr(fd, &attributes) != 0) return;
  attributes.c_cflag &= ~(tcflag_t)CSIZE;
  attributes.c_cflag |= data_bits == 7 ? CS7 : CS8;
  tcsetattr(fd, TCSANOW, &attributes);
}

/* Modbus ASCII on a serial line: a request is the line from ":" to LF; like a slow slave on a
 * bus, the peer finishes one reply before it reads the next request. */
static void run_ascii(Peer* peer) {
  modbus_t* line = new_rtu_context(peer);
  if (modbus_connect(line) < 0) die("cannot open the serial device");
  int fd = modbus_get_socket(line);
  set_data_bits(fd, peer->data_bits);
  printf("%s\n", QUELBY_PEER_READY);
  fflush(stdout);
  uint8_t text[kMaxFrame];
  int have = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) die("poll failed");
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) die("serial device lost");
    uint8_t byte;
    /* The line is raw and non-blocking: a read finds nothing, or one byte. */
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno != EINTR && errno != EAGAIN) die("serial device lost");
    if (n <= 0) continue;
    if (byte == ':') have = 0; /* a new frame begins, whatever came before */
    if (have == 0 && byte != ':') continue;
    if (have < kMaxFrame) text[have++] = byte;
    if (byte != '\n') continue;
    uint8_t rtu[kMaxFrame];
    int length = ascii_to_rtu(text, have, rtu);
    have = 0;
    Outgoing out;
    if (length < 0 || serve_request(peer, rtu, length, &out) <= 0) continue;
    while (out.active) {
      int64_t wait = out.due_ms - now_ms();
      if (wait > 0) sleep_ms(wait);
      if (send_due(fd, peer->wire, &out) < 0) die("serial write failed");
    }
  }
}

static void fill_map(modbus_mapping_t* map) {
  for (uint32_t a = 0; a < kTableSize; ++a) {
    map->tab_bits[a] = (uint8_t)quelby_peer_coil(a);
    map->tab_input_bits[a] = (uint8_t)quelby_peer_discrete_input(a);
    map->tab_registers[a] = quelby_peer_holding_register(a);
    map->tab_input_registers[a] = quelby_peer_input_register(a);
  }
}

static void usage(void) {
  fprintf(stderr,
          "usage: quelby-test-peer --tcp|--rtu-tcp PORT [--unit N] [--close-after N]\n"
          "                        [--answer-units N,N,...]\n"
          "       quelby-test-peer --udp|--rtu-udp PORT [--unit N]\n"
          "       quelby-test-peer --rtu DEVICE [--baud N] [--unit N]\n"
          "       quelby-test-peer --ascii DEVICE [--baud N] [--data-bits 7|8] [--unit N]\n");
  exit(2);
}

static int parse_int(const char* text, long low, long high) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) usage();
  return (int)value;
}

int main(int argc, char** argv) {
  static const struct {
    const char* option;
    Wire wire;
  } wires[] = {{"--tcp", kWireTcp},        {"--rtu-tcp", kWireRtuTcp}, {"--udp", kWireUdp},
               {"--rtu-udp", kWireRtuUdp}, {"--rtu", kWireRtu},        {"--ascii", kWireAscii}};
  int wire = -1;
  int port = -1;
  const char* device = NULL;
  int baud = QUELBY_PEER_DEFAULT_BAUD;
  int unit = QUELBY_PEER_DEFAULT_UNIT;
  int close_after = 0;
  int data_bits = 8;
  const char* answer_units = NULL;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    const char* option = argv[i];
    const char* value = argv[++i];
    int matched = 0;
    for (size_t w = 0; w < sizeof(wires) / sizeof(wires[0]); ++w) {
      if (strcmp(option, wires[w].option) != 0) continue;
      if (wire >= 0) usage(); /* one wire only */
      wire = (int)wires[w].wire;
      if (wire_is_serial(wires[w].wire)) {
        device = value;
      } else {
        port = parse_int(value, 0, 65535);
      }
      matched = 1;
    }
    if (matched) continue;
    if (strcmp(option, "--baud") == 0) {
      baud = parse_int(value, 1, 4000000);
    } else if (strcmp(option, "--unit") == 0) {
      unit = parse_int(value, 0, 255);
    } else if (strcmp(option, "--close-after") == 0) {
      close_after = parse_int(value, 0, 1000000);
    } else if (strcmp(option, "--answer-units") == 0) {
      answer_units = value;
    } else if (strcmp(option, "--data-bits") == 0) {
      data_bits = parse_int(value, 7, 8);
    } else {
      usage();
    }
  }
  if (wire < 0) usage();

  /* A test that crashes must not leave its peer behind. */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  signal(SIGPIPE, SIG_IGN);

  Peer peer;
  memset(&peer, 0, sizeof(peer));
  peer.wire = (Wire)wire;
  peer.close_after = close_after;
  peer.unit = unit;
  peer.device = device;
  peer.baud = baud;
  peer.data_bits = data_bits;
  peer.pair[0] = peer.pair[1] = -1;
  if (answer_units != NULL) {
    if (peer.wire != kWireTcp) usage();
    peer.answer_units_given = 1;
    char list[1024];
    snprintf(list, sizeof(list), "%s", answer_units);
    for (char* item = strtok(list, ","); item != NULL; item = strtok(NULL, ",")) {
      peer.answer_units[parse_int(item, 0, 255)] = 1;
    }
  }
  if (wire_is_mbap(peer.wire)) {
    peer.ctx = modbus_new_tcp("127.0.0.1", port);
    if (peer.ctx == NULL) die("cannot create the libmodbus context");
    modbus_set_debug(peer.ctx, 0);
    modbus_set_slave(peer.ctx, unit);
  } else {
    peer.ctx = new_rtu_context(&peer);
  }
  if (peer.wire == kWireUdp || peer.wire == kWireRtuUdp || peer.wire == kWireAscii) {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, peer.pair) != 0) {
      die("cannot make a socket pair");
    }
    modbus_set_socket(peer.ctx, peer.pair[0]);
  }
  peer.map = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
  if (peer.map == NULL) die("cannot allocate the data map");
  fill_map(peer.map);

  switch (peer.wire) {
    case kWireTcp:
    case kWireRtuTcp:
      run_tcp(&peer, port);
      break;
    case kWireUdp:
    case kWireRtuUdp:
      run_datagrams(&peer, port);
      break;
    case kWireRtu:
      run_rtu(&peer);
      break;
    case kWireAscii:
      run_ascii(&peer);
      break;
  }
  return 0;
}
