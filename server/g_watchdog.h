/* g_watchdog.h -- G_WATCHDOG, the handshake deadline of the server's slots:
 * one thread that, every tenth of the deadline, looks at the deadline record
 * of each slot it watches and shuts down a connection whose detection and
 * handshakes have outlasted the deadline. Owned by the server object, which
 * hands it the records of the active slots (one each, kept by the server)
 * and the stack size of its thread; each slot borrows its record and the
 * watchdog. Knows nothing of slots, TLS or WebSocket: a cut connection fails
 * in the slot's next read like a peer that went away. */
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "runtime/g_clock.h"
#include "runtime/g_event.h"
#include "runtime/g_thread.h"

struct G_WATCHDOG {
    // One slot's connection while it is in its handshakes. Under lock, so the
    // watchdog never shuts down a descriptor that the slot has closed already.
    struct record {
        std::mutex lock;
        int32_t fd = -1;      // the connection watched; -1 none
        uint64_t due_ms = 0;  // when it must have finished, on the watchdog's clock
        bool b_expired = false;  // the deadline cut it; told once, by disarm
    };
    // Milliseconds on some clock that does not step back (CLOCK_MONOTONIC
    // unless a test hands in another).
    using clock_fn = uint64_t (*)();

    std::span<record> records;     // one per active slot, borrowed from the server
    // The deadline; 0: none, arm() does nothing. Set before the slots are
    // released and never changed while they run.
    uint32_t timeout_ms = 0;
    clock_fn clock = mono_now_ms;  // deadlines are set and checked on it
    g_event e_stop;                // paces the steps; its close stops the thread
    g_thread h_thread;             // the watchdog thread

    G_WATCHDOG() = default;
    G_WATCHDOG(const G_WATCHDOG&) = delete;
    G_WATCHDOG& operator=(const G_WATCHDOG&) = delete;
    ~G_WATCHDOG() { stop(); }

    // Starts the thread, on a stack of stack_size bytes (0: the platform's),
    // over records with a deadline of timeout_ms (0: none, and no thread):
    // 0, or the thread-creation error, and nothing started.
    uint32_t start(std::span<record> records, uint32_t timeout_ms, uint64_t stack_size,
                   clock_fn clock = mono_now_ms);
    // Ends and joins the thread; calling it again, or without start, does nothing.
    void stop();

    // The slot's connection fd enters its handshakes; the deadline runs from now.
    void arm(record& r, int32_t fd);
    // It has finished them (or failed): no longer the watchdog's to cut.
    // True when the deadline had cut it.
    bool disarm(record& r);
    // Cuts the slot's connection now if it is still in its handshakes (the
    // clean stop's deadline): as if its deadline had passed.
    void cut(record& r);
    // One look at every record at the time now.
    void check(uint64_t now);
    // A tenth of the deadline, so a late connection is cut within 10 %.
    uint32_t step_ms() const;

    static void* bootstrap(void* arg);
};
