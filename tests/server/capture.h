/* capture.h -- test helper: runs a function with descriptor 1 or 2 pointed
 * at a temporary file, or with a console stream of its own, and returns what
 * was written there. */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/g_console.h"

inline std::string capture_fd(int fd, const std::function<void()>& fn)
{
    char path[] = "/tmp/wscaptureXXXXXX";
    int tmp = mkstemp(path);
    unlink(path);
    fflush(fd == 1 ? stdout : stderr);  // the test runner's own stdio text stays out
    int saved = dup(fd);
    g_console& c = fd == 1 ? g_console::out() : g_console::err();
    dup2(tmp, fd);
    c.rekind();
    fn();
    c.finish(1000);
    dup2(saved, fd);
    c.rekind();
    close(saved);
    std::string text;
    char buf[4096];
    lseek(tmp, 0, SEEK_SET);
    for (ssize_t n; (n = read(tmp, buf, sizeof(buf))) > 0;)
        text.append(buf, size_t(n));
    close(tmp);
    return text;
}

// Everything fn printed on a console stream of its own, read back from a
// temporary file.
inline std::string capture_console(const std::function<void(g_console&)>& fn)
{
    FILE* f = tmpfile();
    {
        g_console c(fileno(f), 65536);
        fn(c);
        c.finish(1000);
    }
    std::string text;
    int fd = fileno(f);
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, size_t(n));
    fclose(f);
    return text;
}
