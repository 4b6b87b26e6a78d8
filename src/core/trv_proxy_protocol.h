#ifndef TRV_PROXY_PROTOCOL_H_INCLUDED
#define TRV_PROXY_PROTOCOL_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The PROXY protocol: a header in front of a connection's own data that
 * tells the real client and server addresses.  Version 1 is one text line,
 * version 2 a binary block that may carry typed extensions (TLVs).
 */

extern "C" {

/* the longest version 1 line, CR LF included */
#define TRV_PROXY_PROTOCOL_V1_MAX_HEADER 107

typedef struct trv_proxy_protocol_s trv_proxy_protocol_t;

struct trv_proxy_protocol_s {
    trv_str_t src_addr;
    trv_str_t dst_addr;
    in_port_t src_port;
    in_port_t dst_port;
    /* the raw TLV bytes of a version 2 header */
    trv_str_t tlvs;
};

/* an extra TLV for trv_proxy_protocol_v2_write() */
typedef struct {
    trv_uint_t type;
    trv_str_t value;
} trv_proxy_protocol_tlv_t;

u_char *trv_proxy_protocol_read(trv_connection_t *c, u_char *buf, u_char *last);
trv_int_t trv_proxy_protocol_get_tlv(trv_connection_t *c, trv_str_t *name,
                                     trv_str_t *value);
u_char *trv_proxy_protocol_write(trv_connection_t *c, u_char *buf,
                                 u_char *last);

/*
 * Writes a version 2 header for the client connection c.  tlvs is null or
 * an array of trv_proxy_protocol_tlv_t written after the TLVs that describe
 * the connection's TLS state and before the checksum.
 */
u_char *trv_proxy_protocol_v2_write(trv_connection_t *c, u_char *buf,
                                    u_char *last, trv_array_t *tlvs);
}

#endif
