/* g_text.cpp -- the text converters, compare, byte swap, line ends and the
 * sorted-table search. */
#include "runtime/g_text.h"

#include <cstring>
#include <cwchar>

namespace {

// Writes characters into out under the limit rule: a character goes in only
// when all its units lie below limit, and the last unit below limit is kept
// for the terminator, so an overflow always leaves a terminated text.
template <typename T>
struct bounded_out {
    T* out;
    size_t limit;
    size_t n = 0;

    // False on overflow; out is terminated then and the conversion gives 0.
    bool put(const T* units, size_t count) {
        if (n + count > limit) {
            out[n] = 0;
            return false;
        }
        for (size_t i = 0; i < count; i++) out[n++] = units[i];
        if (n >= limit) {
            out[n - 1] = 0;
            return false;
        }
        return true;
    }
    size_t end() {
        out[n] = 0;
        return n;
    }
};

// One UTF-8 character: its value and the length of the sequence its lead
// announced (a sequence cut short keeps zeros in its missing bits).
struct decoded {
    uint32_t value;
    int length;
};

// Decodes the next character at p, skipping stray continuation bytes and
// invalid leads; false at the terminator, which is not consumed.
bool next_utf8(const unsigned char*& p, decoded* d) {
    for (;;) {
        unsigned char b = *p;
        if (b == 0) return false;
        int length;
        uint32_t value;
        if (b < 0x80) {
            length = 1;
            value = b;
        } else if (b < 0xC0) {
            // continuation byte out of place
            p++;
            continue;
        } else if (b < 0xE0) {
            length = 2;
            value = static_cast<uint32_t>(b & 0x1F) << 6;
        } else if (b < 0xF0) {
            length = 3;
            value = static_cast<uint32_t>(b & 0x0F) << 12;
        } else if (b < 0xF8) {
            length = 4;
            value = static_cast<uint32_t>(b & 0x07) << 18;
        } else {
            // invalid lead
            p++;
            continue;
        }
        p++;
        for (int k = 1; k < length; k++) {
            // a byte that is no continuation ends the sequence early and starts the next
            if ((*p & 0xC0) != 0x80) break;
            value |= static_cast<uint32_t>(*p & 0x3F) << (6 * (length - 1 - k));
            p++;
        }
        d->value = value;
        d->length = length;
        return true;
    }
}

// The UTF-8 bytes of code point c (21 bits at most); returns their count.
size_t encode_utf8(uint32_t c, char* bytes) {
    if (c <= 0x7F) {
        bytes[0] = static_cast<char>(c);
        return 1;
    }
    if (c <= 0x7FF) {
        bytes[0] = static_cast<char>(0xC0 + (c >> 6));
        bytes[1] = static_cast<char>(0x80 + (c & 0x3F));
        return 2;
    }
    if (c <= 0xFFFF) {
        bytes[0] = static_cast<char>(0xE0 + (c >> 12));
        bytes[1] = static_cast<char>(0x80 + ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 + (c & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 + ((c >> 18) & 0x07));
    bytes[1] = static_cast<char>(0x80 + ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 + ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 + (c & 0x3F));
    return 4;
}

template <typename T>
size_t line_feeds(T* text) {
    size_t r = 0, w = 0;
    for (;;) {
        T c = text[r++];
        if (c == 13) {
            // CR LF: the LF is copied in its own turn
            if (text[r] != 10) text[w++] = 10;
        } else if (c == 0) {
            text[w] = 0;
            return w;
        } else {
            text[w++] = c;
        }
    }
}

template <typename T, typename Cmp>
int64_t bin_search(const T* const* table, size_t count, const T* key, Cmp cmp) {
    if (count == 0) return -1;
    size_t base = 0, len = count;
    for (;;) {
        size_t mid = base + len / 2;
        int c = cmp(key, table[mid]);
        if (c == 0) return static_cast<int64_t>(mid);
        if (len < 2) return -1;
        if (c < 0) {
            len = len / 2;
        } else {
            if (mid + 1 >= count) return -1;
            len = len - (len / 2 + 1);
            base = mid + 1;
        }
    }
}

}  // namespace

size_t char_to_uchar(char16_t* out, size_t limit, const char* in) {
    if (out == nullptr || in == nullptr || limit == 0) return 0;
    bounded_out<char16_t> o{out, limit};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    decoded d;
    while (next_utf8(p, &d)) {
        uint32_t v = d.value;
        char16_t units[2];
        size_t count = 1;
        if (d.length <= 2) {
            // also 0 (0xC0 0x80): a zero unit inside the text
            units[0] = static_cast<char16_t>(v);
        } else if (v == 0) {
            break;
        } else if (v >= 0xD800 && v <= 0xDFFF) {
            continue;  // surrogate values: dropped
        } else if (v <= 0xFFFF) {
            units[0] = static_cast<char16_t>(v);
        } else if (v <= 0x10FFFF) {
            units[0] = static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
            units[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            count = 2;
        } else {
            continue;  // beyond UTF-16: dropped
        }
        if (!o.put(units, count)) return 0;
    }
    return o.end();
}

size_t char_to_wchar(wchar_t* out, size_t limit, const char* in) {
    if (out == nullptr || in == nullptr || limit == 0) return 0;
    bounded_out<wchar_t> o{out, limit};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    decoded d;
    while (next_utf8(p, &d)) {
        if (d.value == 0) break;
        wchar_t unit = static_cast<wchar_t>(d.value);
        if (!o.put(&unit, 1)) return 0;
    }
    return o.end();
}

size_t uchar_to_char(char* out, size_t limit, const char16_t* in) {
    if (out == nullptr || in == nullptr || limit == 0) return 0;
    bounded_out<char> o{out, limit};
    char bytes[4];
    for (const char16_t* p = in; *p != 0; p++) {
        uint32_t u = *p;
        uint32_t c = u;
        if (u >= 0xDC00 && u <= 0xDFFF) continue;  // low surrogate out of place
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t n = p[1];
            if (n == 0) break;
            c = 0x10000 + ((u & 0x3FF) << 10);
            if (n >= 0xDC00 && n <= 0xDFFF) {
                c += n & 0x3FF;
                p++;
            }
        }
        if (!o.put(bytes, encode_utf8(c, bytes))) return 0;
    }
    return o.end();
}

size_t wchar_to_char(char* out, size_t limit, const wchar_t* in) {
    if (out == nullptr || in == nullptr || limit == 0) return 0;
    bounded_out<char> o{out, limit};
    char bytes[4];
    for (const wchar_t* p = in; *p != 0; p++) {
        uint32_t v = static_cast<uint32_t>(*p);
        if (!o.put(bytes, encode_utf8(v, bytes))) return 0;
    }
    return o.end();
}

int char16_cmp(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

char16_t char16_to_endian(char16_t unit, TXT_ENCODING encoding) {
    if (encoding == TXT_ENCODING_UTF16) return unit;
    return static_cast<char16_t>((unit >> 8) | (unit << 8));
}

void char16_to_endian(char16_t* text, TXT_ENCODING encoding) {
    if (encoding == TXT_ENCODING_UTF16) return;
    for (; *text != 0; text++) *text = char16_to_endian(*text, encoding);
}

size_t to_line_feed(char* text) { return line_feeds(text); }

size_t to_line_feed(char16_t* text) { return line_feeds(text); }

int64_t g_bin_search_string(const char* const* table, size_t count, const char* key) {
    return bin_search(table, count, key, [](const char* a, const char* b) { return strcmp(a, b); });
}

int64_t g_bin_search_string(const char16_t* const* table, size_t count, const char16_t* key) {
    return bin_search(table, count, key, char16_cmp);
}

int64_t g_bin_search_string(const wchar_t* const* table, size_t count, const wchar_t* key) {
    return bin_search(table, count, key, [](const wchar_t* a, const wchar_t* b) { return wcscmp(a, b); });
}
