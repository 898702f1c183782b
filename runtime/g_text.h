/* g_text.h -- text utilities: UTF-8 to and from UTF-16 (char16_t) and
 * UTF-32 (wchar_t), UTF-16 compare and byte swap, line ends to line feed,
 * and the search of sorted string tables. Pure functions; they write only
 * into the caller's buffer and never allocate. */
#pragma once

#include <cstddef>
#include <cstdint>

// Text encodings; 2 is UTF-16 in the machine's own byte order.
enum TXT_ENCODING {
    TXT_ENCODING_ANSI = 0,
    TXT_ENCODING_UTF8 = 1,
    TXT_ENCODING_UTF16 = 2,          // machine byte order (little-endian here)
    TXT_ENCODING_UTF16_SWAPPED = 3,  // the other byte order
};

// The converters return the units written before the terminator, or 0 when
// out or in is null, limit is 0 (nothing written) or the output is full
// (then out holds a terminated, truncated text). limit counts output units,
// terminator included, so the largest result is limit - 1.
size_t char_to_uchar(char16_t* out, size_t limit, const char* in);
size_t char_to_wchar(wchar_t* out, size_t limit, const char* in);
size_t uchar_to_char(char* out, size_t limit, const char16_t* in);
size_t wchar_to_char(char* out, size_t limit, const wchar_t* in);

// Unit of a minus unit of b at the first difference or end (terminator 0).
int char16_cmp(const char16_t* a, const char16_t* b);

// Swaps the bytes of every unit up to the terminator, unless encoding is 2.
void char16_to_endian(char16_t* text, TXT_ENCODING encoding);
char16_t char16_to_endian(char16_t unit, TXT_ENCODING encoding);

// CR LF and lone CR become LF, in place; returns the new length in units.
size_t to_line_feed(char* text);
size_t to_line_feed(char16_t* text);

// Index of key in a table sorted by strcmp / char16_cmp / wcscmp, or -1.
int64_t g_bin_search_string(const char* const* table, size_t count, const char* key);
int64_t g_bin_search_string(const char16_t* const* table, size_t count, const char16_t* key);
int64_t g_bin_search_string(const wchar_t* const* table, size_t count, const wchar_t* key);
