/* lwIP configuration of the tunnel's user-space stack.
 *
 * The stack terminates every TCP connection and UDP flow that the machine sends
 * into the tunnel and hands them to the forwarding code, so it is tuned as a
 * forwarder: large windows with scaling and large send buffers, memory from the
 * C heap (bounded per connection by the windows and queue lengths below, not by
 * fixed pools), IPv4 and IPv6. NO_SYS: lwIP runs under our own single stack lock,
 * and the timers are driven by our timer task.
 */
#ifndef KORVEL_LWIPOPTS_H
#define KORVEL_LWIPOPTS_H

#include "block_cache.h"
#include "korvel_lwip_port.h"

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

/* Every call into lwIP must hold the stack lock (see stack_lock.h). */
#define LWIP_ASSERT_CORE_LOCKED() \
  LWIP_ASSERT("lwIP called without the stack lock", korvel_lwip_stack_lock_held)

/* The core accepts TCP and UDP for every destination address and port (our patch). */
#define LWIP_ACCEPT_ANY_DESTINATION 1

/* Memory: everything from malloc, so a pbuf or PCB that outlives its use is a
 * heap error that AddressSanitizer sees, and idle connections cost nothing.
 * Freed small blocks are kept for reuse within a budget (block_cache.c),
 * except under AddressSanitizer. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define mem_clib_malloc korvel_lwip_malloc
#define mem_clib_calloc korvel_lwip_calloc
#define mem_clib_free korvel_lwip_free
#define MEM_ALIGNMENT 8
#define PBUF_POOL_SIZE 16
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0

/* Outgoing packets in one contiguous pbuf, so the output hands them over without a copy. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
/* Eight bytes per step instead of lwIP's two (sys_arch.c). */
#define LWIP_CHKSUM korvel_lwip_chksum
/* Every packet the stack receives is one the local kernel sent through the
 * adapter: nothing on the way can corrupt it, and with offloads the kernel
 * leaves transport checksums partial anyway. Verifying them would be a pass
 * over every byte for nothing. Outgoing checksums are still computed. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0

#define LWIP_ETHERNET 0
#define LWIP_ARP 0
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_UDPLITE 0

/* IPv4 */
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_DEFAULT_TTL 64

/* IPv6 */
#define LWIP_IPV6 1
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* On 64-bit hosts the reassembly bookkeeping does not fit into the fragment
 * header; without this the reassembly timer asserts. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0

/* UDP */
#define LWIP_UDP 1

/* TCP */
#define LWIP_TCP 1
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
/* A writer blocked on a full buffer is woken once this much room is free
 * again: room for a few of the relay's writes per wake-up. The default (half
 * the send buffer) overflows lwIP's 16-bit limit; this is near the largest it
 * allows (4 segments below 64 KiB). */
#define TCP_SNDLOWAT (40 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
/* Every acknowledgement is a write to the adapter. The stock threshold (four
 * segments) made each read of the relay send a window update of its own; the
 * sender still has three quarters of the window when the update waits for a
 * quarter to be read, and the acknowledgements of arriving data carry the
 * growing window meanwhile. A quarter of the window this connection can have:
 * 128 KiB, or 16 KiB with a peer that does not scale windows (a fixed quarter
 * of 512 KiB would never be reached there, and a closed window never reopen).
 * lwIP evaluates this in tcp_recved, where `pcb` is the connection. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND_MAX(pcb) / 4)
/* TIME-WAIT (and LAST-ACK) last 2 * TCP_MSL. The only peer is the local kernel
 * across the adapter, which reorders and delays nothing, so what TIME-WAIT
 * still guards is a retransmitted final FIN: a few seconds cover that. The
 * stock two minutes outlive the order of the kernel's initial sequence numbers
 * for one pair of ports (they advance with the clock and wrap their sign after
 * about 137 s), after which a new connection from a reused source port meets
 * the old entry with a SYN that looks older and its connect times out. */
#define TCP_MSL 5000UL
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_CALLBACK_API 1

/* Pool sizes for documentation and for a build without MEMP_MEM_MALLOC: a
 * thousand concurrent connections with their segments and reassembly. */
#define MEMP_NUM_TCP_PCB 2048
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_PBUF 1024
#define MEMP_NUM_REASSDATA 32
#define MEMP_NUM_FRAG_PBUF 64

#define LWIP_RAND() korvel_lwip_rand()

/* lwIP's htons/ntohs macros would clash with <arpa/inet.h> in our C++ code;
 * lwIP itself uses its lwip_htons family either way. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#endif /* KORVEL_LWIPOPTS_H */
