/*
 * Keeps UTF-16 text in one heap buffer owned by a single object, with a length and a capacity
 * counted in units. Every operation that lengthens the text goes through reserve() first and
 * changes the text only once that succeeds, so a failed allocation leaves the old content whole.
 * The capacity stays above the length, which leaves room for the closing NUL. Shortening keeps the
 * buffer for reuse; moving hands it over and leaves the source empty.
 */
#include "wide_text.h"

#include <stdlib.h>
#include <string.h>

static const WCHAR empty_text[1] = {0};

size_t
wide_length(const WCHAR *s)
{
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

bool
wide_equal(const WCHAR *a, const WCHAR *b)
{
    for (;; a++, b++) {
        if (*a != *b) {
            return false;
        }
        // Tested after the units matched, so a shorter text differs at its NUL and neither side is
        // read past its end.
        if (*a == 0) {
            return true;
        }
    }
}

WideText::~WideText()
{
    free(data_);
}

WideText::WideText(WideText &&other) noexcept
    : data_(other.data_), len_(other.len_), cap_(other.cap_)
{
    other.data_ = nullptr;
    other.len_ = 0;
    other.cap_ = 0;
}

WideText &
WideText::operator=(WideText &&other) noexcept
{
    // Without this test a self-move would free the buffer and then lose it.
    if (this != &other) {
        free(data_);
        data_ = other.data_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.data_ = nullptr;
        other.len_ = 0;
        other.cap_ = 0;
    }
    return *this;
}

bool
WideText::reserve(size_t n)
{
    // n leaves out the NUL, hence the strict comparison: with 32 units allocated, n = 31 fits
    // while n = 32 grows the buffer to 64.
    if (n < cap_) {
        return true;
    }
    size_t cap = cap_ < 32 ? 32 : cap_;
    while (cap <= n) {
        // Stops before the doubled capacity, counted in bytes, could overflow size_t.
        if (cap > ((size_t) -1) / 4 / sizeof(WCHAR)) {
            return false;
        }
        cap *= 2;
    }
    auto *p = static_cast<WCHAR *>(realloc(data_, cap * sizeof(WCHAR)));
    // A failed realloc leaves the old block valid and still owned by data_.
    if (p == nullptr) {
        return false;
    }
    data_ = p;
    cap_ = cap;
    return true;
}

bool
WideText::assign(const WCHAR *s)
{
    return assign(s, wide_length(s));
}

bool
WideText::assign(const WCHAR *s, size_t n)
{
    // Units taken from this text already fit its buffer, so no reallocation can invalidate s here.
    if (!reserve(n)) {
        return false;
    }
    /* s may point into this text. */
    memmove(data_, s, n * sizeof(WCHAR));
    len_ = n;
    data_[len_] = 0;
    return true;
}

bool
WideText::append(const WCHAR *s)
{
    return append(s, wide_length(s));
}

bool
WideText::append(const WCHAR *s, size_t n)
{
    if (n > ((size_t) -1) / 4 - len_) {
        return false;
    }
    /* Appending a part of ourselves must survive the reallocation. */
    uintptr_t at = (uintptr_t) s, base = (uintptr_t) data_;
    bool inside = data_ != nullptr && at >= base &&
                  at < base + len_ * sizeof(WCHAR);
    size_t off = inside ? (at - base) / sizeof(WCHAR) : 0;
    if (!reserve(len_ + n)) {
        return false;
    }
    if (inside) {
        s = data_ + off;
    }
    memmove(data_ + len_, s, n * sizeof(WCHAR));
    len_ += n;
    data_[len_] = 0;
    return true;
}

bool
WideText::append(WCHAR c)
{
    return append(&c, 1);
}

bool
WideText::append_ascii(const char *s)
{
    size_t n = strlen(s);
    if (!reserve(len_ + n)) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of
        // sign-extending it.
        data_[len_ + i] = (WCHAR) (unsigned char) s[i];
    }
    len_ += n;
    data_[len_] = 0;
    return true;
}

void
WideText::clear()
{
    truncate(0);
}

void
WideText::truncate(size_t n)
{
    // Also keeps a text without a buffer from writing through null.
    if (n < len_) {
        len_ = n;
        data_[len_] = 0;
    }
}

bool
WideText::resize(size_t n)
{
    if (n <= len_) {
        truncate(n);
        return true;
    }
    if (!reserve(n)) {
        return false;
    }
    // The extra unit is the NUL: growing from 3 to 5 clears units 3, 4 and 5.
    memset(data_ + len_, 0, (n - len_ + 1) * sizeof(WCHAR));
    len_ = n;
    return true;
}

const WCHAR *
WideText::c_str() const
{
    return data_ != nullptr ? data_ : empty_text;
}

bool
WideText::equals(const WCHAR *s) const
{
    return wide_equal(c_str(), s);
}
