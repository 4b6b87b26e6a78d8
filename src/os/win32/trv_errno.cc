#include "trv_config.h"
#include "trv_core.h"

/*
 * The language of the system texts: US English until FormatMessage cannot
 * serve it, then the system default for the rest of the process.
 */
static DWORD trv_strerror_lang = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

/* Longer than any system message. */
#define TRV_STRERROR_MAX 2048

static DWORD
trv_format_message(trv_err_t err, DWORD lang, char *buf, DWORD size)
{
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, err, lang, buf, size, nullptr);
}

u_char *
trv_strerror(trv_err_t err, u_char *errstr, size_t size)
{
    DWORD len, lang;
    trv_err_t ferr;
    char text[TRV_STRERROR_MAX];

    if (size == 0) {
        return errstr;
    }

    /*
     * The text is formatted in a buffer of its own and then cut to size:
     * FormatMessage fails outright on a small buffer, and that failure must
     * neither lose the text nor switch the language.
     */

    lang = __atomic_load_n(&trv_strerror_lang, __ATOMIC_RELAXED);

    len = trv_format_message(err, lang, text, sizeof(text));

    if (len == 0 && lang != 0) {
        __atomic_store_n(&trv_strerror_lang, 0, __ATOMIC_RELAXED);
        len = trv_format_message(err, 0, text, sizeof(text));
    }

    if (len == 0) {
        ferr = GetLastError();
        return trv_snprintf(errstr, size, "FormatMessage() error:(%d)",
                            (int) ferr);
    }

    /* system texts end in ".\r\n" */

    while (len > 0 && (text[len - 1] == '\0' || text[len - 1] == CR ||
                       text[len - 1] == LF || text[len - 1] == '.')) {
        len--;
    }

    if (len > size) {
        len = (DWORD) size;
    }

    return (u_char *) memcpy(errstr, text, len) + len;
}

trv_int_t
trv_strerror_init(void)
{
    return TRV_OK;
}
