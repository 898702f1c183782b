/* g_text_test.cpp -- converters with their limit rule, compare, byte swap,
 * line ends and the sorted-table search. */
#include "runtime/g_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Nonzero, so an untouched unit is never taken for a terminator, and small enough for 16 bits, so
// char16_t and wchar_t hold the same value.
constexpr int FILL = 0x7777;  // marks output units the converter did not write

template <typename T>
std::vector<T> filled(size_t n) {
    return std::vector<T>(n, static_cast<T>(FILL));
}

// The units before the first terminator, and the terminator's position.
template <typename T>
std::vector<uint32_t> text_of(const std::vector<T>& out) {
    // Reads up to the first zero unit only, so a text with a zero inside it cannot be checked
    // through this helper. If no zero is found, the fill units come back as well and the failure
    // is recorded without ending the test, so the caller's comparison still runs and names the
    // row.
    std::vector<uint32_t> units;
    for (T u : out) {
        if (u == 0) return units;
        // Passing through the unsigned type of the same width keeps a signed T from being
        // sign-extended on its way to uint32_t.
        units.push_back(static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(u)));
    }
    ADD_FAILURE() << "output not terminated";
    return units;
}

// The limit counts output units including the terminator, and the result counts the units before
// it. A cut text gives 0 although its beginning stays in the buffer: "abc" with limit 4 gives 3,
// while "abcd" gives 0 and leaves "abc". A result of 0 therefore does not tell a cut text from an
// empty one.
struct utf8_row {
    const char* what;
    const char* in;
    size_t limit;
    size_t result;
    std::vector<uint32_t> text;  // output up to the terminator
};

}  // namespace

TEST(GText, CharToUcharTable) {
    // Missing continuation bytes count as zero bits: a final C3 gives 3 << 6 = 0xC0, and E2 82
    // before a letter gives (2 << 12) + (2 << 6) = 0x2080, with the letter then read on its own.
    // Some literals are split because a letter A or B right after a hex escape would be taken as
    // one more hex digit.
    const utf8_row rows[] = {
        {"ascii and e-acute fit", "A\xC3\xA9", 3, 2, {0x41, 0xE9}},
        {"e-acute would take the last unit", "A\xC3\xA9", 2, 0, {0x41}},
        {"surrogate pair fits", "\xF0\x9F\x98\x80", 3, 2, {0xD83D, 0xDE00}},
        {"pair fills the limit: cut after its first unit", "\xF0\x9F\x98\x80", 2, 0, {0xD83D}},
        {"pair does not fit at all", "\xF0\x9F\x98\x80", 1, 0, {}},
        {"stray continuation and 0xFF skipped", "\x80" "A\xFF" "B", 8, 2, {0x41, 0x42}},
        {"truncated 2-byte sequence at the end", "A\xC3", 8, 2, {0x41, 0xC0}},
        {"truncated sequence, next byte starts anew", "\xE2\x82" "A", 8, 2, {0x2080, 0x41}},
        {"surrogate value dropped", "A\xED\xA0\x80" "B", 8, 2, {0x41, 0x42}},
        {"overlong form gives its value", "\xC1\x81", 8, 1, {0x41}},
        {"3-byte zero ends the text", "A\xE0\x80\x80" "B", 8, 1, {0x41}},
        {"above U+10FFFF dropped", "A\xF4\x90\x80\x80" "B", 8, 2, {0x41, 0x42}},
        {"empty input", "", 4, 0, {}},
        {"exactly limit - 1 units", "abc", 4, 3, {0x61, 0x62, 0x63}},
        {"one too many", "abcd", 4, 0, {0x61, 0x62, 0x63}},
    };
    for (const utf8_row& r : rows) {
        // The two extra units lie past the limit and act as guards, so a write beyond it shows up
        // as a changed fill value.
        auto out = filled<char16_t>(r.limit + 2);
        EXPECT_EQ(char_to_uchar(out.data(), r.limit, r.in), r.result) << r.what;
        EXPECT_EQ(text_of(out), r.text) << r.what;
        // nothing at or beyond the limit is touched
        for (size_t i = r.limit; i < out.size(); i++) EXPECT_EQ(out[i], FILL) << r.what;
    }
    // 0xC0 0x80 is a zero unit inside the text, and the conversion goes on
    auto out = filled<char16_t>(8);
    // Checked unit by unit because text_of would stop at the embedded zero. The count of 3
    // includes that zero, and out[3] is the real terminator. The three-byte zero in the table
    // above behaves differently and ends the text.
    EXPECT_EQ(char_to_uchar(out.data(), 8, "A\xC0\x80" "B"), 3u);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0x42);
    EXPECT_EQ(out[3], 0);
}

TEST(GText, CharToWcharTable) {
    // Differs from the 16-bit table in three ways: a character above U+FFFF takes one unit, so
    // limit 2 is enough for U+1F600; surrogate values and values above U+10FFFF are kept; and C0
    // 80 ends the text. The largest four-byte form, F7 BF BF BF, carries 21 set bits, which is
    // 0x1FFFFF.
    const utf8_row rows[] = {
        {"ascii and e-acute", "A\xC3\xA9", 3, 2, {0x41, 0xE9}},
        {"limit reached", "A\xC3\xA9", 2, 0, {0x41}},
        {"U+1F600 is one unit", "\xF0\x9F\x98\x80", 2, 1, {0x1F600}},
        {"surrogate value kept", "\xED\xA0\x80", 4, 1, {0xD800}},
        {"up to 0x1FFFFF unchecked", "\xF7\xBF\xBF\xBF", 4, 1, {0x1FFFFF}},
        {"stray bytes skipped", "\x80" "A\xFF", 4, 1, {0x41}},
        {"truncated sequence", "A\xC3", 4, 2, {0x41, 0xC0}},
        {"2-byte zero ends the text", "A\xC0\x80" "B", 8, 1, {0x41}},
        {"empty input", "", 1, 0, {}},
    };
    for (const utf8_row& r : rows) {
        auto out = filled<wchar_t>(r.limit + 2);
        EXPECT_EQ(char_to_wchar(out.data(), r.limit, r.in), r.result) << r.what;
        EXPECT_EQ(text_of(out), r.text) << r.what;
        for (size_t i = r.limit; i < out.size(); i++) EXPECT_EQ(out[i], FILL) << r.what;
    }
}

namespace {

// Here limit and result count bytes, not characters, and the limit again includes the terminator.
template <typename In>
struct to_utf8_row {
    const char* what;
    std::vector<In> in;  // without its terminator
    size_t limit;
    size_t result;
    std::string bytes;
};

template <typename In, typename Fn>
void run_to_utf8(const std::vector<to_utf8_row<In>>& rows, Fn convert) {
    for (const auto& r : rows) {
        // The rows are const and hold no terminator, so a copy receives one; the converters get no
        // input length and depend on it.
        std::vector<In> in = r.in;
        in.push_back(0);
        std::vector<char> out(r.limit + 2, '#');
        EXPECT_EQ(convert(out.data(), r.limit, in.data()), r.result) << r.what;
        // Building the string from a pointer relies on a terminator inside the limit, also for a
        // cut text that returns 0, because the '#' guards contain no zero.
        EXPECT_EQ(std::string(out.data()), r.bytes) << r.what;
        for (size_t i = r.limit; i < out.size(); i++) EXPECT_EQ(out[i], '#') << r.what;
    }
}

}  // namespace

TEST(GText, UcharToCharTable) {
    // A high surrogate without its partner is encoded as if the low half were zero: 0x10000 +
    // (0x3D << 10) = 0x1F400, four bytes, and the letter after it is kept, giving 5. At the end of
    // the text it is dropped. A sequence that ends exactly on the limit loses its last byte to the
    // terminator, leaving "A\xC3" for limit 3, whereas one that would cross the limit is not
    // written at all.
    const std::vector<to_utf8_row<char16_t>> rows = {
        {"pair", {0xD83D, 0xDE00}, 8, 4, "\xF0\x9F\x98\x80"},
        {"high surrogate then a letter", {0xD83D, 0x41}, 8, 5, "\xF0\x9F\x90\x80" "A"},
        {"lone low surrogate skipped", {0xDE00, 0x41}, 8, 1, "A"},
        {"high surrogate at the end", {0xD83D}, 8, 0, ""},
        {"two and three bytes", {0xE9, 0x20AC}, 8, 5, "\xC3\xA9\xE2\x82\xAC"},
        {"fits exactly", {0x41, 0xE9}, 4, 3, "A\xC3\xA9"},
        {"last unit needed for the terminator", {0x41, 0xE9}, 3, 0, "A\xC3"},
        {"character does not fit", {0x41, 0x20AC}, 3, 0, "A"},
        {"empty", {}, 1, 0, ""},
    };
    run_to_utf8(rows, uchar_to_char);
}

TEST(GText, WcharToCharTable) {
    // The sequence length is chosen from the full value and only then are the high bits lost:
    // 0x200041 takes the four-byte form but carries just 0x41, giving F0 80 81 81 rather than a
    // single "A".
    const std::vector<to_utf8_row<wchar_t>> rows = {
        {"U+1F600", {0x1F600}, 8, 4, "\xF0\x9F\x98\x80"},
        {"surrogate value as three bytes", {0xD800}, 8, 3, "\xED\xA0\x80"},
        {"one to three bytes", {0x41, 0x7FF, 0xFFFF}, 8, 6, "A\xDF\xBF\xEF\xBF\xBF"},
        {"bits above bit 20 dropped", {0x200041}, 8, 4, "\xF0\x80\x81\x81"},
        {"four bytes on the limit", {0x1F600}, 4, 0, "\xF0\x9F\x98"},
    };
    run_to_utf8(rows, wchar_to_char);
}

TEST(GText, ConvertersRefuseNullAndZeroLimit) {
    char16_t u16[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    wchar_t u32[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    char u8[4] = {'#', '#', '#', '#'};
    const char16_t in16[] = {0x41, 0};
    const wchar_t in32[] = {0x41, 0};
    // A refused call returns 0 and writes nothing, not even a terminator. After a null source or a
    // zero limit the destination is therefore not a readable text unless the caller had made it
    // one.
    EXPECT_EQ(char_to_uchar(nullptr, 4, "A"), 0u);
    EXPECT_EQ(char_to_uchar(u16, 4, nullptr), 0u);
    EXPECT_EQ(char_to_uchar(u16, 0, "A"), 0u);
    EXPECT_EQ(char_to_wchar(nullptr, 4, "A"), 0u);
    EXPECT_EQ(char_to_wchar(u32, 4, nullptr), 0u);
    EXPECT_EQ(char_to_wchar(u32, 0, "A"), 0u);
    EXPECT_EQ(uchar_to_char(nullptr, 4, in16), 0u);
    EXPECT_EQ(uchar_to_char(u8, 4, nullptr), 0u);
    EXPECT_EQ(uchar_to_char(u8, 0, in16), 0u);
    EXPECT_EQ(wchar_to_char(nullptr, 4, in32), 0u);
    EXPECT_EQ(wchar_to_char(u8, 4, nullptr), 0u);
    EXPECT_EQ(wchar_to_char(u8, 0, in32), 0u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(u16[i], 0x7777);
        EXPECT_EQ(u32[i], 0x7777);
        EXPECT_EQ(u8[i], '#');
    }
}

TEST(GText, Char16CmpOrders) {
    // The exact difference of the first unequal units is expected, not just its sign. For a
    // shorter text the terminator takes part, so "ab" against "abc" compares 0 with 'c' and is
    // negative.
    const char16_t abc[] = {'a', 'b', 'c', 0}, ab[] = {'a', 'b', 0}, abd[] = {'a', 'b', 'd', 0};
    const char16_t high[] = {0xFFFF, 0}, low[] = {0x0001, 0}, empty[] = {0};
    EXPECT_EQ(char16_cmp(abc, abc), 0);
    EXPECT_GT(char16_cmp(abc, ab), 0);  // a text after its own first part
    EXPECT_LT(char16_cmp(ab, abc), 0);
    EXPECT_EQ(char16_cmp(abc, abd), 'c' - 'd');
    EXPECT_EQ(char16_cmp(high, low), 0xFFFF - 1);  // units are unsigned
    EXPECT_EQ(char16_cmp(empty, empty), 0);
}

TEST(GText, Char16ToEndian) {
    char16_t text[] = {0x0041, 0x1234, 0, 0x5678};
    char16_to_endian(text, TXT_ENCODING_UTF16);
    EXPECT_EQ(text[0], 0x0041);
    EXPECT_EQ(text[1], 0x1234);
    // Works on the same buffer, which the previous call had to leave unchanged; otherwise these
    // expected values would not hold.
    char16_to_endian(text, TXT_ENCODING_UTF16_SWAPPED);
    EXPECT_EQ(text[0], 0x4100);
    EXPECT_EQ(text[1], 0x3412);
    EXPECT_EQ(text[3], 0x5678);  // stops at the terminator
    EXPECT_EQ(char16_to_endian(char16_t{0x0041}, TXT_ENCODING_UTF16), 0x0041);
    // The single-unit overload swaps for the UTF-8 and ANSI encodings too; only TXT_ENCODING_UTF16
    // leaves the unit alone here.
    EXPECT_EQ(char16_to_endian(char16_t{0x0041}, TXT_ENCODING_UTF8), 0x4100);
    EXPECT_EQ(char16_to_endian(char16_t{0xABCD}, TXT_ENCODING_ANSI), 0xCDAB);
}

TEST(GText, ToLineFeed) {
    struct row {
        const char* in;
        const char* out;
    };
    // A pair becomes one line feed and a lone carriage return becomes one as well, so "\r\n\ra"
    // shrinks from four units to three. The shortened length is the return value.
    const row rows[] = {
        {"\r\n\ra", "\n\na"},
        {"a\r\nb", "a\nb"},
        {"a\rb", "a\nb"},
        {"\r\r\n", "\n\n"},
        {"\n\n", "\n\n"},
        {"\r", "\n"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const row& r : rows) {
        std::string s = r.in;
        // The conversion happens in place, so each width gets its own writable, terminated copy of
        // the input.
        std::vector<char> bytes(s.begin(), s.end());
        bytes.push_back(0);
        EXPECT_EQ(to_line_feed(bytes.data()), strlen(r.out)) << r.in;
        EXPECT_STREQ(bytes.data(), r.out);
        std::u16string w(s.begin(), s.end());
        std::vector<char16_t> units(w.begin(), w.end());
        units.push_back(0);
        EXPECT_EQ(to_line_feed(units.data()), strlen(r.out)) << r.in;
        EXPECT_EQ(std::u16string(units.data()), std::u16string(r.out, r.out + strlen(r.out)));
    }
}

TEST(GText, BinSearchAllWidths) {
    const char* t8[] = {"256", "384", "448", "521"};
    const char16_t* t16[] = {u"256", u"384", u"448", u"521"};
    const wchar_t* t32[] = {L"256", L"384", L"448", L"521"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_bin_search_string(t8, 4, t8[i]), i);
        EXPECT_EQ(g_bin_search_string(t16, 4, t16[i]), i);
        EXPECT_EQ(g_bin_search_string(t32, 4, t32[i]), i);
    }
    struct row {
        const char* key;
        const char16_t* key16;
        const wchar_t* key32;
    };
    // The misses cover both ends and the gaps: the empty key and "1" sort before the table, "5210"
    // extends the last entry and "999" lies beyond it, while "300" and "512" fall between entries.
    const row missing[] = {
        {"512", u"512", L"512"}, {"", u"", L""}, {"5210", u"5210", L"5210"},
        {"1", u"1", L"1"}, {"999", u"999", L"999"}, {"300", u"300", L"300"},
    };
    for (const row& r : missing) {
        EXPECT_EQ(g_bin_search_string(t8, 4, r.key), -1) << r.key;
        EXPECT_EQ(g_bin_search_string(t16, 4, r.key16), -1) << r.key;
        EXPECT_EQ(g_bin_search_string(t32, 4, r.key32), -1) << r.key;
    }
    EXPECT_EQ(g_bin_search_string(t8, 0, "256"), -1);
    // With a count of 0 the table pointer may be null. The cast picks the char overload, which a
    // bare nullptr could not do.
    EXPECT_EQ(g_bin_search_string(static_cast<const char* const*>(nullptr), 0, "256"), -1);
    // bytes compare unsigned: 0xE9 sorts after 'z'
    const char* accents[] = {"a", "z", "\xE9"};
    // As a signed char 0xE9 would be negative and sort before "a"; the table would then be out of
    // order for the search and the entry could be missed.
    EXPECT_EQ(g_bin_search_string(accents, 3, "\xE9"), 2);
}

// Every element of sorted tables of every length is found, every gap is not.
TEST(GText, BinSearchEveryLength) {
    std::vector<std::string> words;
    // All values from 100 to 178 have three digits, so their text order equals their numeric
    // order, as the search requires. The tables below hold pointers into these strings, so the
    // vector must not change after this loop.
    for (int i = 0; i < 40; i++) words.push_back(std::to_string(100 + 2 * i));  // even numbers
    for (size_t n = 1; n <= words.size(); n++) {
        std::vector<const char*> table;
        for (size_t i = 0; i < n; i++) table.push_back(words[i].c_str());
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(g_bin_search_string(table.data(), n, table[i]), static_cast<int64_t>(i)) << n;
            // The odd number just above entry i lies between two entries, or past the end of the
            // table when i is n - 1. "099" below covers the place before the first entry.
            std::string gap = std::to_string(101 + 2 * i);
            EXPECT_EQ(g_bin_search_string(table.data(), n, gap.c_str()), -1) << n << " " << gap;
        }
        EXPECT_EQ(g_bin_search_string(table.data(), n, "099"), -1) << n;
    }
}
