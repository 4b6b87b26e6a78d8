/*
 * The binary geo range file reader on files whose structure comes from the
 * input but whose header and checksum are right, so that every input gets
 * past the checksum to the checks of offsets and lengths.  A file the reader
 * takes must give a table whose every pointer lies inside the file.
 *
 * Input: 2 bytes, the length of the value-record part; 1 byte, a count of
 * list-table entries, each 2 bytes (the /16 block) and 8 bytes (the
 * offset); the value-record part; the rest follows the list table.
 */

#include "fuzz_util.h"
#include "trv_geo_range.h"

#include <string.h>

#include <vector>

namespace {

bool
inside(const u_char *base, size_t size, const void *p, size_t n)
{
    const u_char *q = (const u_char *) p;
    return q >= base && n <= size && (size_t) (q - base) <= size - n;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    trv_log_t *log = fuzz::quiet_log();

    if (size < 3) {
        return 0;
    }

    size_t values = (size_t) data[0] | (size_t) data[1] << 8;
    size_t entries = data[2];
    data += 3;
    size -= 3;

    if (size < entries * 10) {
        return 0;
    }

    const uint8_t *table_in = data;
    data += entries * 10;
    size -= entries * 10;

    if (values > size) {
        values = size;
    }

    size_t total = 16 + values + TRV_GEO_TABLE_BYTES + (size - values);
    std::vector<uint64_t> mem(total / 8 + 1, 0);
    u_char *base = (u_char *) mem.data();

    memcpy(base, &trv_geo_header, sizeof(trv_geo_header_t));
    memcpy(base + 16, data, values);

    size_t table = 16 + values;
    for (size_t i = 0; i < entries; i++) {
        uint16_t h;
        memcpy(&h, table_in + i * 10, 2);
        memcpy(base + table + (size_t) h * 8, table_in + i * 10 + 2, 8);
    }

    memcpy(base + table + TRV_GEO_TABLE_BYTES, data + values, size - values);

    uint32_t crc = trv_crc32_long(base + 16, total - 16);
    memcpy(base + 12, &crc, 4);

    trv_geo_range_t **t = nullptr;
    trv_int_t rc = trv_geo_range_base_load(log, (const u_char *) "fuzz.bin",
                                           base, total, &t);
    FUZZ_CHECK(rc == TRV_OK || rc == TRV_DECLINED);

    if (rc != TRV_OK) {
        return 0;
    }

    FUZZ_CHECK(inside(base, total, t, TRV_GEO_TABLE_BYTES));

    for (size_t h = 0; h < TRV_GEO_TABLE_SIZE; h++) {
        for (trv_geo_range_t *r = t[h]; r; r++) {
            FUZZ_CHECK(inside(base, total, r, 8));
            if (r->value == nullptr) {
                break;
            }
            FUZZ_CHECK(inside(base, total, r, sizeof(trv_geo_range_t)));
            FUZZ_CHECK(r->start <= r->end);
            FUZZ_CHECK(inside(base, total, r->value, sizeof(*r->value)));
            FUZZ_CHECK(r->value->valid);
            FUZZ_CHECK(inside(base, total, r->value->data, r->value->len));
        }
    }

    return 0;
}
