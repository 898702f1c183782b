/* child.h -- test helper: runs a function in a child process with its
 * standard output and error in files, waits for it within a time limit,
 * and hands back its exit status and both texts. Used where the code under
 * test starts threads or prints wide text, which must not touch the test
 * runner's own process. */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildResult {
    int status = -1;   // exit status, or -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

inline std::string read_all_fd(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, size_t(n));
    return text;
}

inline ChildResult run_child(const std::function<int()>& fn, int timeout_s = 120)
{
    char po[] = "/tmp/wschildoutXXXXXX", pe[] = "/tmp/wschilderrXXXXXX";
    int out = mkstemp(po), err = mkstemp(pe);
    unlink(po);
    unlink(pe);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        int rc = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    ChildResult r;
    int st = 0;
    for (int i = 0; i < timeout_s * 20; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        timespec ts{0, 50000000};
        nanosleep(&ts, nullptr);
    }
    if (r.status == -1 && waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    r.out = read_all_fd(out);
    r.err = read_all_fd(err);
    close(out);
    close(err);
    return r;
}
