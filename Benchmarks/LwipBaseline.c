/* The peer baseline: a 1,500-byte IPv4 datagram into ip4_input from a dummy netif (PBUF_RAM
 * buffers) to a raw protocol-17 callback or a UDP callback, and a 1,472-byte udp_sendto to a
 * netif that drops what it is given. The measured work runs inside BenchMeasured, which the
 * benchmark script names in callgrind's --toggle-collect.
 * Reassembly: "reassemble" feeds [fragments] fragments of 1,480 bytes per datagram
 * ([reversed] = 1 for last-to-first) to a raw protocol-17 callback.
 * Usage: LwipBaseline raw|udp|send [iterations] [checksum]
 *        LwipBaseline reassemble [iterations] [fragments] [reversed] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwip/init.h"
#include "lwip/tcpip.h"
#include "lwip/netif.h"
#include "lwip/ip4.h"
#include "lwip/raw.h"
#include "lwip/udp.h"
#include "lwip/pbuf.h"
#include "lwip/inet_chksum.h"

/* The sizes belong together: 20 bytes of IPv4 header, 8 of UDP header and 1472 of payload make
   1500. */
enum { DatagramBytes = 1500, HeaderBytes = 20, UdpPayloadBytes = 1472 };

static struct netif Dummy;
static unsigned long Delivered;
static unsigned long Dropped;

/* Does not free the packet, because an output function only borrows it; SendOne still holds the
   reference and releases it. */
static err_t DropOutput(struct netif *Netif, struct pbuf *Packet, const ip4_addr_t *Next) {
  (void)Netif; (void)Packet; (void)Next;
  Dropped++;
  return ERR_OK;
}

static err_t DummyInit(struct netif *Netif) {
  Netif->name[0] = 'd';
  Netif->name[1] = 'm';
  /* 1472 bytes of payload plus 28 bytes of headers just fit, so the send run is not fragmented. */
  Netif->mtu = 1500;
  Netif->output = DropOutput;
  Netif->flags = NETIF_FLAG_BROADCAST;
  return ERR_OK;
}

/* Returning 1 tells lwIP that the packet was consumed, which makes this callback responsible for
   freeing it. */
static u8_t RawReceived(void *Arg, struct raw_pcb *Pcb, struct pbuf *Packet, const ip_addr_t *From) {
  (void)Arg; (void)Pcb; (void)From;
  Delivered++;
  pbuf_free(Packet);
  return 1;
}

static void UdpReceived(void *Arg, struct udp_pcb *Pcb, struct pbuf *Packet, const ip_addr_t *From,
                        u16_t Port) {
  (void)Arg; (void)Pcb; (void)From; (void)Port;
  Delivered++;
  pbuf_free(Packet);
}

/* The one function whose cost callgrind collects. */
__attribute__((noinline)) void BenchMeasured(void (*Work)(void *), void *Context) { Work(Context); }

/* ip4_input takes over the packet, so callers must neither free it nor use it again. */
static void InputOne(void *Packet) { ip4_input((struct pbuf *)Packet, &Dummy); }

struct SendContext { struct udp_pcb *Pcb; struct pbuf *Packet; ip_addr_t To; };
/* udp_sendto leaves the packet with its caller, so it is freed here, and that cost is part of the
   measurement. */
static void SendOne(void *Context) {
  struct SendContext *Send = (struct SendContext *)Context;
  udp_sendto(Send->Pcb, Send->Packet, &Send->To, 7777);
  pbuf_free(Send->Packet);
}

/* Builds one complete IPv4/UDP datagram as a template. Bytes must have room for DatagramBytes. */
static void BuildDatagram(u8_t *Bytes, int Checksum) {
  memset(Bytes, 0, DatagramBytes);
  /* Version 4 with a header of 5 words, that is 20 bytes. */
  Bytes[0] = 0x45;
  /* Network byte order: 1500 is 0x05DC, stored as 0x05, 0xDC. */
  Bytes[2] = DatagramBytes >> 8;
  Bytes[3] = DatagramBytes & 0xff;
  Bytes[8] = 64;
  Bytes[9] = 17;
  const u8_t Source[4] = {192, 0, 2, 2}, Destination[4] = {192, 0, 2, 1};
  memcpy(Bytes + 12, Source, 4);
  memcpy(Bytes + 16, Destination, 4);
  /* The checksum field must still be zero here, as memset left it. inet_chksum returns the value
     ready for the wire, so it is copied without swapping bytes. */
  u16_t HeaderSum = inet_chksum(Bytes, HeaderBytes);
  memcpy(Bytes + 10, &HeaderSum, 2);
  u8_t *Udp = Bytes + HeaderBytes;
  /* 0x1e61 is 7777, so source and destination port are equal. */
  Udp[0] = 0x1e; Udp[1] = 0x61;
  Udp[2] = 7777 >> 8; Udp[3] = 7777 & 0xff;
  Udp[4] = (DatagramBytes - HeaderBytes) >> 8; Udp[5] = (DatagramBytes - HeaderBytes) & 0xff;
  for (int Index = 8; Index < DatagramBytes - HeaderBytes; ++Index) Udp[Index] = (u8_t)Index;
  /* Without this step the field stays zero, which in UDP over IPv4 means that no checksum was
     computed. */
  if (Checksum) {
    /* The UDP checksum over the pseudo header, computed the straightforward way. */
    u32_t Sum = 0;
    /* Bytes 12 to 19 are the two addresses, added as four 16-bit words. */
    for (int Index = 12; Index < 20; Index += 2) Sum += (u32_t)(Bytes[Index] << 8 | Bytes[Index + 1]);
    Sum += 17 + (DatagramBytes - HeaderBytes);
    /* The UDP length of 1480 is even, so reading in pairs ends exactly at the last byte. */
    for (int Index = 0; Index < DatagramBytes - HeaderBytes; Index += 2)
      Sum += (u32_t)(Udp[Index] << 8 | Udp[Index + 1]);
    while (Sum >> 16) Sum = (Sum & 0xffff) + (Sum >> 16);
    u16_t Value = (u16_t)~Sum;
    /* A computed zero is sent as 0xffff, since zero is reserved for "no checksum". */
    if (Value == 0) Value = 0xffff;
    Udp[6] = Value >> 8; Udp[7] = Value & 0xff;
  }
}

int main(int argc, char **argv) {
  const char *Mode = argc > 1 ? argv[1] : "raw";
  long Iterations = argc > 2 ? atol(argv[2]) : 1000;
  /* The third argument has two meanings: the checksum switch for raw, udp and send, and the number
     of fragments for reassemble. */
  int Checksum = argc > 3 ? atoi(argv[3]) : 0;

  tcpip_init(NULL, NULL);
  /* tcpip_init has started the lwIP thread, so the raw API may be called from this thread only
     while it holds the core lock. It is kept until the measured loops are done. */
  LOCK_TCPIP_CORE();
  ip4_addr_t Address, Mask, Gateway;
  IP4_ADDR(&Address, 192, 0, 2, 1);
  IP4_ADDR(&Mask, 255, 255, 255, 0);
  IP4_ADDR(&Gateway, 192, 0, 2, 254);
  netif_add(&Dummy, &Address, &Mask, &Gateway, NULL, DummyInit, ip4_input);
  netif_set_default(&Dummy);
  /* lwIP accepts input on, and routes output to, an interface only while it is up; routing also
     needs the link to be up. */
  netif_set_up(&Dummy);
  netif_set_link_up(&Dummy);

  static u8_t Datagram[DatagramBytes];
  BuildDatagram(Datagram, Checksum);
  if (strcmp(Mode, "raw") == 0) {
    struct raw_pcb *Pcb = raw_new(17);
    raw_bind(Pcb, IP_ADDR_ANY);
    raw_recv(Pcb, RawReceived, NULL);
  } else if (strcmp(Mode, "udp") == 0) {
    struct udp_pcb *Pcb = udp_new();
    udp_bind(Pcb, IP_ADDR_ANY, 7777);
    udp_recv(Pcb, UdpReceived, NULL);
  }

  if (strcmp(Mode, "reassemble") == 0) {
    struct raw_pcb *Pcb = raw_new(17);
    raw_bind(Pcb, IP_ADDR_ANY);
    raw_recv(Pcb, RawReceived, NULL);
    /* Zero or a missing argument selects 10 fragments. */
    int Count = Checksum > 0 ? Checksum : 10;
    int Reversed = argc > 4 ? atoi(argv[4]) : 0;
    struct pbuf **Pieces = calloc((size_t)Count, sizeof(*Pieces));
    for (long Round = 0; Round < Iterations; ++Round) {
      for (int Index = 0; Index < Count; ++Index) {
        /* With 3 fragments the reversed order is 2, 1, 0. */
        int Piece = Reversed ? Count - 1 - Index : Index;
        u16_t Total = HeaderBytes + 1480;
        /* The offset counts units of 8 bytes, and 0x2000 says that more fragments follow. For 3
           fragments the values are 0x2000, 0x2000 + 185 and 370, the last without the flag. */
        u16_t Offset = (u16_t)(Piece * 1480 / 8) | (Piece + 1 < Count ? 0x2000 : 0);
        Pieces[Index] = pbuf_alloc(PBUF_RAW, Total, PBUF_RAM);
        u8_t *Bytes = (u8_t *)Pieces[Index]->payload;
        memcpy(Bytes, Datagram, HeaderBytes);
        Bytes[2] = Total >> 8; Bytes[3] = Total & 0xff;
        /* The identification changes with each round, so fragments of successive datagrams are not
           joined. It repeats after 65536 rounds. */
        Bytes[4] = (u8_t)(Round >> 8); Bytes[5] = (u8_t)Round;
        Bytes[6] = Offset >> 8; Bytes[7] = Offset & 0xff;
        /* The copied header carries the template's checksum, which has to be cleared before the
           new one is computed over the changed fields. */
        Bytes[10] = Bytes[11] = 0;
        u16_t HeaderSum = inet_chksum(Bytes, HeaderBytes);
        memcpy(Bytes + 10, &HeaderSum, 2);
        memset(Bytes + HeaderBytes, (int)Piece, 1480);
      }
      /* All pieces are built beforehand, so allocation and filling stay outside the measured
         function. The packets are consumed by ip4_input; only the pointer array is left to free. */
      for (int Index = 0; Index < Count; ++Index) BenchMeasured(InputOne, Pieces[Index]);
    }
    free(Pieces);
    UNLOCK_TCPIP_CORE();
    printf("RESULT lwip-reassemble iterations=%ld fragments=%d delivered=%lu\n", Iterations, Count,
           Delivered);
    return 0;
  }
  if (strcmp(Mode, "send") == 0) {
    struct SendContext Send;
    Send.Pcb = udp_new();
    udp_bind(Send.Pcb, IP_ADDR_ANY, 7776);
    /* Stops lwIP from computing a UDP checksum when none was asked for. */
    if (!Checksum) udp_setflags(Send.Pcb, udp_flags(Send.Pcb) | UDP_FLAGS_NOCHKSUM);
    /* The address lies in the subnet of Dummy, so the datagram is routed there and ends in
       DropOutput. */
    IP_ADDR4(&Send.To, 192, 0, 2, 2);
    for (long Round = 0; Round < Iterations; ++Round) {
      /* PBUF_TRANSPORT reserves space in front of the payload for the headers. A new packet is
         needed each round because SendOne frees it. */
      Send.Packet = pbuf_alloc(PBUF_TRANSPORT, UdpPayloadBytes, PBUF_RAM);
      memcpy(Send.Packet->payload, Datagram + HeaderBytes + 8, UdpPayloadBytes);
      BenchMeasured(SendOne, &Send);
    }
  } else {
    for (long Round = 0; Round < Iterations; ++Round) {
      struct pbuf *Packet = pbuf_alloc(PBUF_RAW, DatagramBytes, PBUF_RAM);
      memcpy(Packet->payload, Datagram, DatagramBytes);
      BenchMeasured(InputOne, Packet);
    }
  }
  UNLOCK_TCPIP_CORE();
  printf("RESULT lwip-%s iterations=%ld delivered=%lu dropped=%lu\n", Mode, Iterations, Delivered,
         Dropped);
  /* Input runs count in Delivered and the send run in Dropped, so either one reaching the number
     of iterations means success. */
  return (Delivered == (unsigned long)Iterations || Dropped == (unsigned long)Iterations) ? 0 : 1;
}
