/* test_util.h -- helpers shared by the websocket tests: hex text of bytes,
 * capture of what a call writes to standard output, and a digest engine
 * that finds no memory. */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "websocket/g_crypt.h"

// While it lives, every allocation of the digest engine fails with ENOMEM,
// as when memory runs out; the allocator before it comes back at its end.
struct no_digest_memory {
    void* (*saved)(size_t) = G_CRYPT::p_alloc;
    no_digest_memory() { G_CRYPT::p_alloc = fail; }
    ~no_digest_memory() { G_CRYPT::p_alloc = saved; }
    no_digest_memory(const no_digest_memory&) = delete;
    no_digest_memory& operator=(const no_digest_memory&) = delete;
    static void* fail(size_t)
    {
        errno = ENOMEM;
        return nullptr;
    }
};

inline std::string to_hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Runs fn with descriptor 1 pointed at a temporary file and returns the
// bytes written there.
template <typename FN>
std::string capture_stdout(FN fn)
{
    fflush(stdout);
    char path[] = "/tmp/ws_stdout_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "<mkstemp failed>";
    unlink(path);
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Runs fn in a child process whose standard output is a fresh stream on a
// temporary file, so that wide output works whatever this process printed
// before (a stream's orientation is fixed at its first use). Returns what
// the child wrote.
template <typename FN>
std::string capture_stdout_in_child(FN fn)
{
    char path[] = "/tmp/ws_child_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "<mkstemp failed>";
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(path, "w", stdout))
            _exit(2);
        fn();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    unlink(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "<child failed>";
    return out;
}
