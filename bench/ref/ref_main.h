/* ref_main.h -- the start-up every reference server shares: its command line
 * (PORT PEMFILE) and the number of CPUs it may run on. */
#pragma once

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Returns the port, or 0 after the usage line. A peer that closes while a
// reply is on its way must not end the server.
inline unsigned short ref_start(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT PEMFILE\n", argv[0]);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    return static_cast<unsigned short>(atoi(argv[1]));
}

// The CPUs taskset left us, so a pool is as wide as its pinning.
inline int usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}
