// The MP4 atom reader and sample-table cropping on arbitrary files.  The
// first five bytes choose the interval (start and end in tenths of a
// second, 0: none), the read size and the key-frame setting; the rest is the
// file.  A laid-out answer must be ftyp, a moov whose header size is the sum
// of its parts, and an mdat header whose size matches the file range sent,
// all adding up to the content length, with every file range inside the
// file.

#include "fuzz_util.h"
#include "temp_dir.h"
#include "trv_http.h"
#include "trv_http_mp4_module.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

uint32_t
get32(const u_char *p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 |
           (uint32_t) p[2] << 8 | p[3];
}

void
check_answer(trv_http_mp4_file_t *mp4)
{
    trv_chain_t *cl;
    trv_buf_t *b;
    uint64_t total, moov, mdat;
    volatile u_char sink = 0;
    bool in_moov = false;

    total = 0;
    moov = 0;
    mdat = 0;

    for (cl = mp4->out; cl; cl = cl->next) {
        b = cl->buf;
        FUZZ_CHECK(b != nullptr);

        if (cl == &mp4->mdat_atom) {
            in_moov = false;
        }

        if (b->in_file) {
            FUZZ_CHECK(cl == &mp4->mdat_data && cl->next == nullptr);
            FUZZ_CHECK(0 <= b->file_pos && b->file_pos < b->file_last &&
                       b->file_last <= mp4->end);
            total += b->file_last - b->file_pos;
            mdat += b->file_last - b->file_pos;
            continue;
        }

        FUZZ_CHECK(b->pos != nullptr && b->pos <= b->last);

        for (u_char *p = b->pos; p < b->last; p++) {
            sink = sink + *p; /* every byte sent must be readable */
        }

        if (cl == &mp4->moov_atom) {
            in_moov = true;
        }

        if (in_moov) {
            moov += b->last - b->pos;
        }

        if (cl == &mp4->mdat_atom) {
            mdat += b->last - b->pos;
        }

        total += b->last - b->pos;
    }

    (void) sink;

    FUZZ_CHECK(total == (uint64_t) mp4->content_length);
    FUZZ_CHECK(moov == get32(mp4->moov_atom_header));
    FUZZ_CHECK(get32(mp4->mdat_atom_header) == 1 ||
               mdat == get32(mp4->mdat_atom_header));
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::TempDir dir("trv_fuzz_mp4");
    static const std::string path = dir.path() + "/in.mp4";
    static void *loc_conf[256];
    fuzz::Reader in{data, size};
    trv_http_mp4_conf_t conf;
    trv_http_request_t *r;
    trv_connection_t *c;
    trv_http_mp4_file_t *mp4;
    uint16_t start, end;
    uint8_t flags;
    trv_fd_t fd;
    FILE *f;

    if (size < 5 || size > 1 << 20) {
        return 0;
    }

    fuzz::Pool pool;

    start = in.u16();
    end = in.u16();
    flags = in.byte();

    f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(in.p, 1, in.n, f) == in.n);
    fclose(f);

    conf.buffer_size = (flags & 2) ? 64 : 512 * 1024;
    conf.max_buffer_size = (flags & 4) ? 512 : 10 * 1024 * 1024;
    conf.start_key_frame = flags & 1;

    /* no http block numbered the modules: the conf sits in slot 0 */
    if (trv_http_mp4_module.ctx_index >= 256) {
        trv_http_mp4_module.ctx_index = 0;
    }

    loc_conf[trv_http_mp4_module.ctx_index] = &conf;

    c = trv_pcalloc_type<trv_connection_t>(pool.pool);
    r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    mp4 = trv_pcalloc_type<trv_http_mp4_file_t>(pool.pool);
    FUZZ_CHECK(c && r && mp4);

    c->log = fuzz::quiet_log();
    r->connection = c;
    r->main = r;
    r->pool = pool.pool;
    r->loc_conf = loc_conf;

    fd = trv_open_file((u_char *) path.c_str(), TRV_FILE_RDONLY, TRV_FILE_OPEN,
                       0);
    FUZZ_CHECK(fd != TRV_INVALID_FILE);

    mp4->file.fd = fd;
    mp4->file.name.data = (u_char *) path.c_str();
    mp4->file.name.len = path.size();
    mp4->file.log = c->log;
    mp4->end = (trv_off_t) in.n;
    mp4->start = (trv_uint_t) start * 100;
    mp4->length = end > start ? (trv_uint_t) (end - start) * 100 : 0;
    mp4->request = r;
    mp4->buffer_size = conf.buffer_size;

    if (trv_http_mp4_process(mp4) == TRV_OK) {
        check_answer(mp4);
    }

    trv_close_file(fd);

    return 0;
}
