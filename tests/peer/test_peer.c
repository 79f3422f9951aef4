/* quelby-test-peer: a Modbus slave on libmodbus for the tests, with fault modes chosen by magic
 * read addresses (see peer_protocol.h).
 *
 *   quelby-test-peer --tcp PORT [--unit N] [--close-after N]
 *   quelby-test-peer --rtu DEVICE [--baud N] [--unit N]
 *
 * Prints "READY <port>" (TCP; PORT 0 lets the kernel choose) or "READY" (RTU) once it serves,
 * exits 0 on SIGTERM or SIGINT and when its parent dies. */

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

enum { kMaxFrame = 512, kMaxClients = 64, kTableSize = 65536 };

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
} Outgoing;

typedef struct {
  int fd; /* -1 for a free slot */
  int replies;
  Outgoing out;
} Client;

typedef struct {
  modbus_t* ctx;
  modbus_mapping_t* map;
  int tcp;
  int close_after;
  int unit;
  const char* device; /* RTU */
  int baud;
} Peer;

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
 * that the tests compare them against. */
static uint16_t crc16_modbus(const uint8_t* bytes, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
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
  if (!peer->tcp && unit == 0) return -1; /* broadcast: libmodbus stays silent */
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
  if (peer->tcp) {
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

static int write_all(int fd, int tcp, const uint8_t* bytes, int length) {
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
static int send_due(int fd, int tcp, Outgoing* out) {
  while (out->active && now_ms() >= out->due_ms) {
    int rest = out->length - out->sent;
    int chunk = out->piece > 0 && out->piece < rest ? out->piece : rest;
    if (write_all(fd, tcp, out->bytes + out->sent, chunk) < 0) {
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

static int open_listener(int port, int* actual_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_length = sizeof(addr);
  if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0 || listen(fd, 16) < 0 ||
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

static void serve_tcp_request(Peer* peer, Client* client) {
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(peer->ctx, client->fd);
  int length = modbus_receive(peer->ctx, req);
  if (length < 0) {
    drop_client(client); /* closed by the client, or a request that never completed */
    return;
  }
  if (length == 0) return;
  int crafted = craft_reply(peer, req, length, &client->out);
  if (crafted > 0) {
    handle_sent_result(peer, client, send_due(client->fd, 1, &client->out));
  } else if (crafted < 0) {
    int sent = modbus_reply(peer->ctx, req, length, peer->map);
    handle_sent_result(peer, client, sent < 0 ? -1 : sent > 0);
  }
}

static void run_tcp(Peer* peer, int port) {
  int actual_port = 0;
  int listener = open_listener(port, &actual_port);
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
        handle_sent_result(peer, &clients[i], send_due(clients[i].fd, 1, &clients[i].out));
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

static modbus_t* new_rtu_context(const Peer* peer) {
  modbus_t* ctx = modbus_new_rtu(peer->device, peer->baud, 'N', 8, 1);
  if (ctx == NULL) die("cannot create the libmodbus context");
  modbus_set_debug(ctx, 0);
  if (modbus_set_slave(ctx, peer->unit) != 0) die("libmodbus refuses this unit over RTU (0-247)");
  /* The bytes of one request come together; a long pause means a broken frame, and waiting
   * half a second for its rest would only delay the next one. */
  modbus_set_byte_timeout(ctx, 0, 50000);
  return ctx;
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
      /* A request for another unit. libmodbus would now take the next frame for that unit's
       * reply and drop it, but no other slave answers here: go on with a fresh context on the
       * same line. */
      modbus_t* fresh = new_rtu_context(peer);
      modbus_set_socket(fresh, fd);
      modbus_free(peer->ctx); /* frees without closing the line */
      peer->ctx = fresh;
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
      if (send_due(fd, 0, &out) < 0) die("serial write failed");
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
          "usage: quelby-test-peer --tcp PORT [--unit N] [--close-after N]\n"
          "       quelby-test-peer --rtu DEVICE [--baud N] [--unit N]\n");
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
  int tcp_port = -1;
  const char* device = NULL;
  int baud = QUELBY_PEER_DEFAULT_BAUD;
  int unit = QUELBY_PEER_DEFAULT_UNIT;
  int close_after = 0;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    const char* option = argv[i];
    const char* value = argv[++i];
    if (strcmp(option, "--tcp") == 0) {
      tcp_port = parse_int(value, 0, 65535);
    } else if (strcmp(option, "--rtu") == 0) {
      device = value;
    } else if (strcmp(option, "--baud") == 0) {
      baud = parse_int(value, 1, 4000000);
    } else if (strcmp(option, "--unit") == 0) {
      unit = parse_int(value, 0, 255);
    } else if (strcmp(option, "--close-after") == 0) {
      close_after = parse_int(value, 0, 1000000);
    } else {
      usage();
    }
  }
  if ((tcp_port >= 0) == (device != NULL)) usage();

  /* A test that crashes must not leave its peer behind. */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  signal(SIGPIPE, SIG_IGN);

  Peer peer;
  memset(&peer, 0, sizeof(peer));
  peer.tcp = tcp_port >= 0;
  peer.close_after = close_after;
  peer.unit = unit;
  peer.device = device;
  peer.baud = baud;
  if (peer.tcp) {
    peer.ctx = modbus_new_tcp("127.0.0.1", tcp_port);
    if (peer.ctx == NULL) die("cannot create the libmodbus context");
    modbus_set_debug(peer.ctx, 0);
    modbus_set_slave(peer.ctx, unit);
  } else {
    peer.ctx = new_rtu_context(&peer);
  }
  peer.map = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
  if (peer.map == NULL) die("cannot allocate the data map");
  fill_map(peer.map);

  if (peer.tcp) {
    run_tcp(&peer, tcp_port);
  } else {
    run_rtu(&peer);
  }
  return 0;
}
