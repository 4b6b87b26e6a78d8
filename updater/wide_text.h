#ifndef UPDATER_WIDE_TEXT_H
#define UPDATER_WIDE_TEXT_H

/*
 * A growable UTF-16 text, always NUL-terminated.
 *
 * WCHAR is 16 bits wide here and on Windows; the C runtime's wide-character
 * functions and std::wstring are not used, since some hosts give wchar_t 32
 * bits in their libraries.  Allocation failure leaves the text unchanged and
 * is reported by a false result.
 */

#include <windows.h>

#include <stddef.h>

class WideText {
  public:
    WideText() = default;
    ~WideText();

    WideText(const WideText &) = delete;
    WideText &operator=(const WideText &) = delete;
    WideText(WideText &&other) noexcept;
    WideText &operator=(WideText &&other) noexcept;

    /* Replaces the text by s (NUL-terminated) or by its first n units. */
    bool assign(const WCHAR *s);
    bool assign(const WCHAR *s, size_t n);

    bool append(const WCHAR *s);
    bool append(const WCHAR *s, size_t n);
    bool append(WCHAR c);

    /* Appends ASCII text, one unit per byte. */
    bool append_ascii(const char *s);

    void clear();

    /* Keeps the first n units (n not above size()). */
    void truncate(size_t n);

    /* Makes the text n units long (new units are 0) for filling in place. */
    bool resize(size_t n);
    WCHAR *data()
    {
        return data_;
    }

    bool empty() const
    {
        return len_ == 0;
    }
    size_t size() const
    {
        return len_;
    }
    WCHAR operator[](size_t i) const
    {
        return data_[i];
    }

    /* Never null: an empty text gives L"". */
    const WCHAR *c_str() const;

    /* Unit-wise comparison with a NUL-terminated text. */
    bool equals(const WCHAR *s) const;

  private:
    bool reserve(size_t n);

    WCHAR *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

/* Length in units of a NUL-terminated UTF-16 text. */
size_t wide_length(const WCHAR *s);

/* Unit-wise equality of two NUL-terminated UTF-16 texts. */
bool wide_equal(const WCHAR *a, const WCHAR *b);

#endif
