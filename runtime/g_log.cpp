/* g_log.cpp -- the record format chosen at start, its priority prefixes and
 * the journal form of console text. */
#include "runtime/g_log.h"

#include <cstdio>

namespace {

g_log_format format = G_LOG_TERMINAL;

const char HEX[] = "0123456789abcdef";

char* escape(unsigned char c, char* o)
{
    *o++ = '\\';
    *o++ = 'x';
    *o++ = HEX[c >> 4];
    *o++ = HEX[c & 0x0F];
    return o;
}

char* put_prefix(g_log_priority p, char* o)
{
    *o++ = '<';
    *o++ = char('0' + int(p));
    *o++ = '>';
    return o;
}

// "<0>" .. "<7>" at the start of s[0..n)
bool has_prefix(const char* s, size_t n)
{
    return n >= 3 && s[0] == '<' && s[1] >= '0' && s[1] <= '7' && s[2] == '>';
}

bool trailing_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line s[0..n) without its line feed, as a journal line at o.
char* journal_line(g_log_priority p, const char* s, size_t n, char* o)
{
    while (n > 0 && trailing_blank(s[n - 1]))
        --n;
    while (n > 0 && s[0] == '\r') {
        ++s;
        --n;
    }
    // a prefix with nothing behind it is an empty line too
    if (n == 0 || (n == 3 && has_prefix(s, n)))
        return o;
    if (!has_prefix(s, n))
        o = put_prefix(p, o);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            continue;
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            o = escape(c, o);
        else
            *o++ = char(c);
    }
    *o++ = '\n';
    return o;
}

size_t written(int n, size_t size)
{
    if (n < 0)
        return 0;
    return size_t(n) < size ? size_t(n) : size - 1;
}

}  // namespace

void g_log_set_format(g_log_format f) { format = f; }

g_log_format g_log_get_format() { return format; }

const char* g_log_prefix(g_log_priority p)
{
    if (format != G_LOG_JOURNAL)
        return "";
    switch (p) {
    case G_LOG_ERR: return "<3>";
    case G_LOG_WARNING: return "<4>";
    case G_LOG_INFO: return "<6>";
    case G_LOG_DEBUG: return "<7>";
    }
    return "";
}

size_t g_log_journal_lines(g_log_priority p, const char* text, size_t n, char* out)
{
    char* o = out;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || text[i] == '\n') {
            o = journal_line(p, text + start, i - start, o);
            start = i + 1;
        }
    }
    return size_t(o - out);
}

size_t g_log_journal_message(const char* msg, size_t n, char* out)
{
    char* o = put_prefix(G_LOG_DEBUG, out);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(msg[i]);
        if (c < 0x20 || c > 0x7E || c == '\\')
            o = escape(c, o);
        else
            *o++ = char(c);
    }
    *o++ = '\n';
    return size_t(o - out);
}

size_t g_log_dropped_line(char* out, size_t size, uint64_t count)
{
    return written(snprintf(out, size, "%s!! console: %llu lines dropped\n", g_log_prefix(G_LOG_WARNING),
                            (unsigned long long)count),
                   size);
}

size_t g_log_cut_line(char* out, size_t size, size_t n, bool b_line_ended)
{
    // on a terminal the marker always begins a line of its own; a journal
    // line is never empty
    const bool journal = format == G_LOG_JOURNAL;
    return written(snprintf(out, size, "%s%s!! console: line cut after %zu bytes\n",
                            journal && b_line_ended ? "" : "\n", g_log_prefix(G_LOG_WARNING), n),
                   size);
}
