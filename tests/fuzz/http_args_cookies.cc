// Query arguments and cookies against a plain model.  The input holds a
// name (the first byte gives its length; its bytes are mapped to the
// characters a variable name may use, as $arg_NAME and $cookie_NAME
// name them), then a request target and Cookie header values separated
// by NUL bytes.  The target is split into path and arguments, the argument
// and the cookie are looked up, and both answers must be the model's: the
// first argument, at the start or after an "&", whose name matches without
// case and is followed by "="; the first cookie item of the first header
// that has one, items ending at ";" with the spaces after a ";" and around
// the "=" skipped.

#include "fuzz_util.h"

#include "trv_http.h"
#include "trv_http_parse.h"

#include <optional>
#include <string>
#include <vector>

namespace {

bool
same_letters(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (tolower((unsigned char) a[i]) != tolower((unsigned char) b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string>
model_arg(const std::string &args, const std::string &name)
{
    /* every argument starts at 0 or after an "&" */
    for (size_t start = 0;;) {
        if (same_letters(args.substr(start, name.size()), name) &&
            start + name.size() < args.size() &&
            args[start + name.size()] == '=') {
            size_t from = start + name.size() + 1;
            size_t amp = args.find('&', from);
            return args.substr(from,
                               amp == std::string::npos ? amp : amp - from);
        }
        size_t amp = args.find('&', start);
        if (amp == std::string::npos) {
            return std::nullopt;
        }
        start = amp + 1;
    }
}

std::optional<std::string>
model_cookie(const std::vector<std::string> &headers, const std::string &name)
{
    for (const std::string &h : headers) {
        std::vector<std::string> items;
        size_t from = 0;
        for (;;) {
            size_t semi = h.find(';', from);
            items.push_back(
                h.substr(from, semi == std::string::npos ? semi : semi - from));
            if (semi == std::string::npos) {
                break;
            }
            from = semi + 1;
        }

        for (size_t i = 0; i < items.size(); i++) {
            std::string item = items[i];
            if (i > 0) {
                item.erase(0, item.find_first_not_of(' ') == std::string::npos
                                  ? item.size()
                                  : item.find_first_not_of(' '));
            }
            if (!same_letters(item.substr(0, name.size()), name)) {
                continue;
            }
            std::string rest = item.substr(name.size());
            size_t eq = rest.find_first_not_of(' ');
            if (eq == std::string::npos || rest[eq] != '=') {
                continue;
            }
            std::string value = rest.substr(eq + 1);
            size_t v = value.find_first_not_of(' ');
            return v == std::string::npos ? "" : value.substr(v);
        }
    }
    return std::nullopt;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

    if (size < 1) {
        return 0;
    }

    size_t n = data[0] % 8 + 1;
    if (size < 1 + n) {
        return 0;
    }

    std::string name;
    for (size_t i = 0; i < n; i++) {
        name.push_back(letters[data[1 + i] % (sizeof(letters) - 1)]);
    }

    std::vector<std::string> parts(1);
    for (size_t i = 1 + n; i < size; i++) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back((char) data[i]);
        }
    }

    fuzz::Pool pool;
    auto *r = trv_pcalloc_type<trv_http_request_t>(pool.pool);
    FUZZ_CHECK(r != nullptr);

    /* the target is cut at its first "?" */
    std::string target = parts[0];
    r->uri.data = (u_char *) target.data();
    r->uri.len = target.size();
    trv_http_split_args(r, &r->uri, &r->args);

    size_t q = target.find('?');
    std::string model_args = q == std::string::npos ? "" : target.substr(q + 1);
    FUZZ_CHECK(r->uri.len == (q == std::string::npos ? target.size() : q));
    FUZZ_CHECK(std::string((char *) r->args.data, r->args.len) == model_args ||
               (r->args.len == 0 && model_args.empty()));

    trv_str_t value;
    std::optional<std::string> want = model_arg(model_args, name);
    trv_int_t rc = trv_http_arg(r, (u_char *) name.data(), name.size(), &value);
    FUZZ_CHECK((rc == TRV_OK) == want.has_value());
    if (rc == TRV_OK) {
        FUZZ_CHECK(std::string((char *) value.data, value.len) == *want);
    }

    /* the Cookie headers, chained as the request keeps them */
    std::vector<std::string> headers(parts.begin() + 1, parts.end());
    trv_table_elt_t *first = nullptr, **next = &first;
    for (std::string &h : headers) {
        auto *e = trv_pcalloc_type<trv_table_elt_t>(pool.pool);
        e->value.data = (u_char *) h.data();
        e->value.len = h.size();
        *next = e;
        next = &e->next;
    }

    trv_str_t key = {name.size(), (u_char *) name.data()};
    want = model_cookie(headers, name);
    trv_table_elt_t *found =
        trv_http_parse_cookie_lines(r, first, &key, &value);
    FUZZ_CHECK((found != nullptr) == want.has_value());
    if (found != nullptr) {
        FUZZ_CHECK(std::string((char *) value.data, value.len) == *want);
    }

    return 0;
}
