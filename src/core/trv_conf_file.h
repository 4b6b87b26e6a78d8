/*
 * Ties tables of directives to the functions that store their values. A table entry pairs a name
 * and a bit set of allowed argument counts and contexts with a set handler, which receives the
 * parser state, the entry and an untyped pointer to the structure to fill. Fields hold an unset
 * marker until a handler stores a value; the init and merge macros then fill what is still unset
 * from an outer level or a default. The markers must therefore be in place before parsing, and
 * merging must come after it.
 */
#ifndef TRV_CONF_FILE_H_INCLUDED
#define TRV_CONF_FILE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The configuration parser, the directive slot handlers and the open files
 * of a cycle.
 */

extern "C" {

/* argument counts: bit n-1 set when n words (the name included) are allowed */
#define TRV_CONF_NOARGS 0x00000001
#define TRV_CONF_TAKE1 0x00000002
#define TRV_CONF_TAKE2 0x00000004
#define TRV_CONF_TAKE3 0x00000008
#define TRV_CONF_TAKE4 0x00000010
#define TRV_CONF_TAKE5 0x00000020
#define TRV_CONF_TAKE6 0x00000040
#define TRV_CONF_TAKE7 0x00000080

/* Counts the name as well: TRV_CONF_TAKE7 means eight words and uses the last count bit, 1 << 7 =
   0x80. */
#define TRV_CONF_MAX_ARGS 8

/* The digits list alternatives, they are not a number: TAKE12 accepts one or two arguments, 0x2 |
   0x4 = 0x6. */
#define TRV_CONF_TAKE12 (TRV_CONF_TAKE1 | TRV_CONF_TAKE2)
#define TRV_CONF_TAKE13 (TRV_CONF_TAKE1 | TRV_CONF_TAKE3)
#define TRV_CONF_TAKE23 (TRV_CONF_TAKE2 | TRV_CONF_TAKE3)
#define TRV_CONF_TAKE123 (TRV_CONF_TAKE1 | TRV_CONF_TAKE2 | TRV_CONF_TAKE3)
#define TRV_CONF_TAKE1234                                                      \
    (TRV_CONF_TAKE1 | TRV_CONF_TAKE2 | TRV_CONF_TAKE3 | TRV_CONF_TAKE4)

#define TRV_CONF_ARGS_NUMBER 0x000000ff
#define TRV_CONF_BLOCK 0x00000100
#define TRV_CONF_FLAG 0x00000200
#define TRV_CONF_ANY 0x00000400
#define TRV_CONF_1MORE 0x00000800
#define TRV_CONF_2MORE 0x00001000

#define TRV_DIRECT_CONF 0x00010000

#define TRV_MAIN_CONF 0x01000000
/* The top byte is kept for contexts, one bit each, which leaves room for eight; TRV_DIRECT_CONF
   lies below it and is not matched by this mask. */
#define TRV_ANY_CONF 0xFF000000

/* Zero stays usable as a configured value because the marker is -1; a setting whose real value is
   -1 would count as unset. */
#define TRV_CONF_UNSET -1
#define TRV_CONF_UNSET_UINT (trv_uint_t) - 1
#define TRV_CONF_UNSET_PTR (void *) -1
#define TRV_CONF_UNSET_SIZE (size_t) - 1
#define TRV_CONF_UNSET_MSEC (trv_msec_t) - 1

#define TRV_CONF_OK nullptr
#define TRV_CONF_ERROR (char *) -1

#define TRV_CONF_BLOCK_START 1
#define TRV_CONF_BLOCK_DONE 2
#define TRV_CONF_FILE_DONE 3

#define TRV_CORE_MODULE 0x45524F43 /* "CORE" */
#define TRV_CONF_MODULE 0x464E4F43 /* "CONF" */

#define TRV_MAX_CONF_ERRSTR 1024

/* size of the read buffer, and so the longest word of a file */
#define TRV_CONF_BUFFER 4096

typedef char *(*trv_conf_handler_pt)(trv_conf_t *cf, trv_command_t *dummy,
                                     void *conf);

struct trv_command_s {
    trv_str_t name;
    trv_uint_t type;
    char *(*set)(trv_conf_t *cf, trv_command_t *cmd, void *conf);
    trv_uint_t conf;
    trv_uint_t offset;
    void *post;
};

/* Values are matched by position to the six members of trv_command_s, so adding or moving a member
   there means changing this list too. */
#define trv_null_command                                                       \
    {                                                                          \
        trv_null_string, 0, NULL, 0, 0, NULL                                   \
    }

struct trv_open_file_s {
    trv_fd_t fd;
    trv_str_t name;

    void (*flush)(trv_open_file_t *file, trv_log_t *log);
    void *data;
};

typedef struct {
    trv_file_t file;
    trv_buf_t *buffer;
    trv_buf_t *dump;
    trv_uint_t line;
} trv_conf_file_t;

typedef struct {
    trv_str_t name;
    trv_buf_t *buffer;
} trv_conf_dump_t;

/* an include of a pattern and the names it took, in the order parsed */
typedef struct {
    trv_str_t pattern;
    trv_array_t names; /* of trv_str_t */
} trv_conf_glob_t;

/* Working state handed to the handlers. trv_create_listening() pushes onto the cycle's listening
   array but takes the address and its text from pool, so pool must live at least as long as those
   listeners. */
struct trv_conf_s {
    char *name;
    trv_array_t *args;

    trv_cycle_t *cycle;
    trv_pool_t *pool;
    trv_pool_t *temp_pool;
    trv_conf_file_t *conf_file;
    trv_log_t *log;

    void *ctx;
    trv_uint_t module_type;
    trv_uint_t cmd_type;

    trv_conf_handler_pt handler;
    void *handler_conf;
};

typedef char *(*trv_conf_post_handler_pt)(trv_conf_t *cf, void *data,
                                          void *conf);

/* trv_conf_deprecated_t and trv_conf_num_bounds_t also begin with post_handler, so a void pointer
   to either can be read as this type to find the function; the member must stay first there. */
typedef struct {
    trv_conf_post_handler_pt post_handler;
} trv_conf_post_t;

typedef struct {
    trv_conf_post_handler_pt post_handler;
    const char *old_name;
    const char *new_name;
} trv_conf_deprecated_t;

typedef struct {
    trv_conf_post_handler_pt post_handler;
    trv_int_t low;
    trv_int_t high;
} trv_conf_num_bounds_t;

typedef struct {
    trv_str_t name;
    trv_uint_t value;
} trv_conf_enum_t;

/* Being nonzero, this bit marks a field as configured for trv_conf_merge_bitmask_value() even when
   no other bit is set; masks combined with it should start at 0x2 to stay distinct. */
#define TRV_CONF_BITMASK_SET 1

typedef struct {
    trv_str_t name;
    trv_uint_t mask;
} trv_conf_bitmask_t;

char *trv_conf_deprecated(trv_conf_t *cf, void *post, void *data);
char *trv_conf_check_num_bounds(trv_conf_t *cf, void *post, void *data);

#define trv_get_conf(conf_ctx, module) conf_ctx[module.index]

/* Expands to a bare if and can evaluate conf twice, so pass a plain field without side effects,
   and put braces around it when an else follows. */
#define trv_conf_init_value(conf, default)                                     \
    if (conf == TRV_CONF_UNSET) {                                              \
        conf = default;                                                        \
    }

#define trv_conf_init_ptr_value(conf, default)                                 \
    if (conf == TRV_CONF_UNSET_PTR) {                                          \
        conf = default;                                                        \
    }

#define trv_conf_init_uint_value(conf, default)                                \
    if (conf == TRV_CONF_UNSET_UINT) {                                         \
        conf = default;                                                        \
    }

#define trv_conf_init_size_value(conf, default)                                \
    if (conf == TRV_CONF_UNSET_SIZE) {                                         \
        conf = default;                                                        \
    }

#define trv_conf_init_msec_value(conf, default)                                \
    if (conf == TRV_CONF_UNSET_MSEC) {                                         \
        conf = default;                                                        \
    }

/* With default 60: conf -1 and prev 30 give 30, both -1 give 60, and conf 0 stays 0. An outer
   level has to be merged before it serves as prev, or its own unset fields yield the default
   instead of the value further out. */
#define trv_conf_merge_value(conf, prev, default)                              \
    if (conf == TRV_CONF_UNSET) {                                              \
        conf = (prev == TRV_CONF_UNSET) ? default : prev;                      \
    }

#define trv_conf_merge_ptr_value(conf, prev, default)                          \
    if (conf == TRV_CONF_UNSET_PTR) {                                          \
        conf = (prev == TRV_CONF_UNSET_PTR) ? default : prev;                  \
    }

#define trv_conf_merge_uint_value(conf, prev, default)                         \
    if (conf == TRV_CONF_UNSET_UINT) {                                         \
        conf = (prev == TRV_CONF_UNSET_UINT) ? default : prev;                 \
    }

#define trv_conf_merge_msec_value(conf, prev, default)                         \
    if (conf == TRV_CONF_UNSET_MSEC) {                                         \
        conf = (prev == TRV_CONF_UNSET_MSEC) ? default : prev;                 \
    }

#define trv_conf_merge_sec_value(conf, prev, default)                          \
    if (conf == TRV_CONF_UNSET) {                                              \
        conf = (prev == TRV_CONF_UNSET) ? default : prev;                      \
    }

#define trv_conf_merge_size_value(conf, prev, default)                         \
    if (conf == TRV_CONF_UNSET_SIZE) {                                         \
        conf = (prev == TRV_CONF_UNSET_SIZE) ? default : prev;                 \
    }

#define trv_conf_merge_off_value(conf, prev, default)                          \
    if (conf == TRV_CONF_UNSET) {                                              \
        conf = (prev == TRV_CONF_UNSET) ? default : prev;                      \
    }

/* Unset means a null data pointer, not zero length, so an empty string with non-null data is kept.
   The default must be a string literal: sizeof("logs") - 1 is 4, while a pointer would give 7.
   Only the pointer is copied, so the inherited bytes must outlive conf. */
#define trv_conf_merge_str_value(conf, prev, default)                          \
    if (conf.data == NULL) {                                                   \
        if (prev.data) {                                                       \
            conf.len = prev.len;                                               \
            conf.data = prev.data;                                             \
        } else {                                                               \
            conf.len = sizeof(default) - 1;                                    \
            conf.data = (u_char *) default;                                    \
        }                                                                      \
    }

/* num alone decides, and both members move together: a conf num of 0 under a prev of 8 buffers of
   4096 takes 8 and 4096, never one member from each level. */
#define trv_conf_merge_bufs_value(conf, prev, default_num, default_size)       \
    if (conf.num == 0) {                                                       \
        if (prev.num) {                                                        \
            conf.num = prev.num;                                               \
            conf.size = prev.size;                                             \
        } else {                                                               \
            conf.num = default_num;                                            \
            conf.size = default_size;                                          \
        }                                                                      \
    }

/* Zero is the marker here, so a plain 0 cannot override an outer level that has bits set. */
#define trv_conf_merge_bitmask_value(conf, prev, default)                      \
    if (conf == 0) {                                                           \
        conf = (prev == 0) ? default : prev;                                   \
    }

char *trv_conf_param(trv_conf_t *cf);
char *trv_conf_parse(trv_conf_t *cf, trv_str_t *filename);
char *trv_conf_include(trv_conf_t *cf, trv_command_t *cmd, void *conf);

trv_int_t trv_conf_full_name(trv_cycle_t *cycle, trv_str_t *name,
                             trv_uint_t conf_prefix);
trv_open_file_t *trv_conf_open_file(trv_cycle_t *cycle, trv_str_t *name);
void trv_conf_log_error(trv_uint_t level, trv_conf_t *cf, trv_err_t err,
                        const char *fmt, ...);

/* The slot handlers have the signature of the set member, so a directive table can name them
   directly. As conf is a void pointer, the compiler cannot check that the field suits the handler
   chosen. */
char *trv_conf_set_flag_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_str_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_str_array_slot(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
char *trv_conf_set_keyval_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_num_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_size_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_off_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_msec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_sec_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_bufs_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_enum_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_bitmask_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_conf_set_access_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf);

void trv_conf_flush_files(trv_cycle_t *cycle);

extern trv_module_t trv_conf_module;
}

#endif
