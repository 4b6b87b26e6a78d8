#ifndef TRV_GEO_RANGE_H_INCLUDED
#define TRV_GEO_RANGE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The compiled table of IPv4 address ranges used by the HTTP and stream geo
 * modules, and the binary range file that saves parsing a large range list
 * on every start.  The table has one list per /16 block (the high 16 bits of
 * the address); a list holds non-overlapping ranges of the low 16 bits,
 * sorted by start and ended by a range whose value is null.
 *
 * The file is an image of the table with every pointer written as an offset
 * from the start of the file: a header, the value records (a variable value
 * followed by its text), a terminating zero record, the 65536 list offsets,
 * then the lists.  Records start at multiples of 8, integers are
 * little-endian and pointers 8 bytes, so fixing up the offsets in place
 * gives the live table.
 */

extern "C" {

typedef struct {
    trv_variable_value_t *value;
    u_short start;
    u_short end;
} trv_geo_range_t;

typedef struct {
    u_char GEORNG[6];
    u_char version;
    u_char ptr_size;
    uint32_t endianness;
    uint32_t crc32;
} trv_geo_header_t;

/* one distinct value text while a block is parsed */
typedef struct {
    trv_str_node_t sn;
    trv_variable_value_t *value;
    size_t offset;
} trv_geo_value_node_t;

#define TRV_GEO_TABLE_SIZE 65536
#define TRV_GEO_TABLE_BYTES (TRV_GEO_TABLE_SIZE * sizeof(void *))
/* header, terminating value record and the list table */
#define TRV_GEO_MIN_BASE_SIZE                                                  \
    (sizeof(trv_geo_header_t) + 16 + TRV_GEO_TABLE_BYTES)

static_assert(sizeof(void *) == 8, "the range file stores 8-byte pointers");
static_assert(sizeof(trv_geo_header_t) == 16, "header layout");
static_assert(sizeof(trv_geo_range_t) == 16, "range layout");
static_assert(sizeof(trv_variable_value_t) == 16, "value record layout");
static_assert(TRV_GEO_MIN_BASE_SIZE == 524320, "smallest range file");

extern const trv_geo_header_t trv_geo_header;

/* bytes a value record of this text takes in the file */
#define trv_geo_value_record_size(len) trv_align(16 + (len), 8)

/*
 * Checks a range file read into memory (8-byte aligned) and turns its
 * offsets into pointers.  TRV_OK: *table is the list table inside base;
 * TRV_DECLINED: the file is not usable, the reason logged at warn.
 */
trv_int_t trv_geo_range_base_load(trv_log_t *log, const u_char *name,
                                  u_char *base, size_t size,
                                  trv_geo_range_t ***table);

/*
 * Reads the range file "name" (the source's full name with ".bin") for a
 * block.  TRV_OK: the table is loaded into "pool", where it must live as
 * long as the configuration; TRV_DECLINED: parse the
 * source instead; TRV_ERROR: the block mixes the file with other entries
 * ("loaded" is the name of a range file the block already uses, or null).
 */
trv_int_t trv_geo_range_base_read(trv_conf_t *cf, trv_pool_t *pool,
                                  trv_str_t *name, trv_uint_t outside_entries,
                                  trv_str_t *loaded, trv_geo_range_t ***table);

/*
 * Writes the range file of a table whose values are the nodes of "values";
 * size is what the caller counted and must match the table.  Failures are
 * logged; the table stays usable.
 */
void trv_geo_range_base_write(trv_log_t *log, u_char *name, size_t size,
                              trv_rbtree_t *values, trv_geo_range_t **table);
}

#endif
