#ifndef TRV_HTTP_MP4_MODULE_H_INCLUDED
#define TRV_HTTP_MP4_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * MP4 pseudo-streaming: the state of one request that cuts a file to an
 * interval, and the entry points that read the file's atoms and lay out the
 * shortened file.  The records are visible so that the atom reader can be
 * driven on its own (the fuzz target does).
 */

extern "C" {

typedef struct {
    size_t buffer_size;
    size_t max_buffer_size;
    trv_flag_t start_key_frame;
} trv_http_mp4_conf_t;

/* the output slots of one track, in the order in which they are sent */
enum {
    TRV_HTTP_MP4_TRAK_ATOM = 0,
    TRV_HTTP_MP4_TKHD_ATOM,
    TRV_HTTP_MP4_EDTS_ATOM,
    TRV_HTTP_MP4_ELST_ATOM,
    TRV_HTTP_MP4_MDIA_ATOM,
    TRV_HTTP_MP4_MDHD_ATOM,
    TRV_HTTP_MP4_HDLR_ATOM,
    TRV_HTTP_MP4_MINF_ATOM,
    TRV_HTTP_MP4_VMHD_ATOM,
    TRV_HTTP_MP4_SMHD_ATOM,
    TRV_HTTP_MP4_DINF_ATOM,
    TRV_HTTP_MP4_STBL_ATOM,
    TRV_HTTP_MP4_STSD_ATOM,
    TRV_HTTP_MP4_STTS_ATOM,
    TRV_HTTP_MP4_STTS_DATA,
    TRV_HTTP_MP4_STSS_ATOM,
    TRV_HTTP_MP4_STSS_DATA,
    TRV_HTTP_MP4_CTTS_ATOM,
    TRV_HTTP_MP4_CTTS_DATA,
    TRV_HTTP_MP4_STSC_ATOM,
    TRV_HTTP_MP4_STSC_START,
    TRV_HTTP_MP4_STSC_DATA,
    TRV_HTTP_MP4_STSC_END,
    TRV_HTTP_MP4_STSZ_ATOM,
    TRV_HTTP_MP4_STSZ_DATA,
    TRV_HTTP_MP4_STCO_ATOM,
    TRV_HTTP_MP4_STCO_DATA,
    TRV_HTTP_MP4_CO64_ATOM,
    TRV_HTTP_MP4_CO64_DATA,
    TRV_HTTP_MP4_LAST_ATOM = TRV_HTTP_MP4_CO64_DATA
};

typedef struct {
    uint32_t timescale;
    uint32_t time_to_sample_entries;
    uint32_t sample_to_chunk_entries;
    uint32_t sync_samples_entries;
    uint32_t composition_offset_entries;
    uint32_t sample_sizes_entries;
    uint32_t chunks;

    trv_uint_t start_sample;
    trv_uint_t end_sample;
    trv_uint_t start_chunk;
    trv_uint_t end_chunk;
    trv_uint_t start_chunk_samples;
    trv_uint_t end_chunk_samples;

    uint64_t start_chunk_samples_size;
    uint64_t end_chunk_samples_size;
    uint64_t duration;
    uint64_t prefix;
    uint64_t movie_duration;

    trv_off_t start_offset;
    trv_off_t end_offset;

    size_t tkhd_size;
    size_t mdhd_size;
    size_t hdlr_size;
    size_t vmhd_size;
    size_t smhd_size;
    size_t dinf_size;
    size_t size;

    /*
     * While the atoms are read a slot's link only says that the slot is
     * filled (the track array may still move); the links are pointed at
     * this record's own buffers when the output is laid out.
     */
    trv_chain_t out[TRV_HTTP_MP4_LAST_ATOM + 1];

    trv_buf_t buf[TRV_HTTP_MP4_LAST_ATOM + 1];

    u_char edts_atom[8];
    u_char elst_atom[36];
    u_char stsc_start_chunk_entry[12];
    u_char stsc_end_chunk_entry[12];
} trv_http_mp4_trak_t;

typedef struct {
    trv_file_t file;

    u_char *buffer;
    u_char *buffer_start;
    u_char *buffer_pos;
    u_char *buffer_end;
    size_t buffer_size;

    /* set while the atoms inside moov are walked: the moov copy in the
       buffer, into which the tables point, is not read over */
    trv_uint_t moov_walk;

    trv_off_t offset;
    trv_off_t end;
    trv_off_t content_length;
    trv_uint_t start;
    trv_uint_t length;
    uint32_t timescale;
    trv_http_request_t *request;
    trv_array_t trak;
    trv_http_mp4_trak_t traks[2];

    size_t ftyp_size;
    size_t moov_size;

    trv_chain_t *out;
    trv_chain_t ftyp_atom;
    trv_chain_t moov_atom;
    trv_chain_t mvhd_atom;
    trv_chain_t mdat_atom;
    trv_chain_t mdat_data;

    trv_buf_t ftyp_atom_buf;
    trv_buf_t moov_atom_buf;
    trv_buf_t mvhd_atom_buf;
    trv_buf_t mdat_atom_buf;
    trv_buf_t mdat_data_buf;

    u_char moov_atom_header[8];
    u_char mdat_atom_header[16];
} trv_http_mp4_file_t;

extern trv_module_t trv_http_mp4_module;

/* a decimal number with up to three fraction digits, in thousandths; -1 */
trv_int_t trv_http_mp4_atofp(u_char *line, size_t n);

/*
 * Reads the atoms of the file described by mp4 (file, end, start, length,
 * request and buffer_size filled) and lays out the shortened file from
 * mp4->out; TRV_DECLINED: the file is to be sent unchanged.
 */
trv_int_t trv_http_mp4_process(trv_http_mp4_file_t *mp4);
}

#endif
