/* g_stop.h -- G_STOP, the signals a listening server takes from its
 * supervisor, handled on a thread of their own. The clean stop: the first
 * SIGTERM or SIGINT stops accepting, gives every open WebSocket a close
 * frame (going away), waits a bounded time for the peers to close and then
 * ends the connections still open, so the slots print their fin lines and
 * the main routine returns; a second signal ends the process at once. The
 * reload: each SIGHUP has the TLS layer read the certificate again. Frames
 * and certificates are other layers' business; this only decides when. One
 * per process: the signal handler has no other way to find it. */
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "runtime/g_thread.h"

struct G_STOP {
    // What the stop does to the slots it stops, as their owner gives it:
    // each operation gets p_owner back. Every one is set.
    struct slots_view {
        void* p_owner = nullptr;
        void (*close_listener)(void* owner) = nullptr;  // no new connection
        void (*close_open)(void* owner) = nullptr;      // a close frame (going away) to every open WebSocket
        bool (*any_working)(void* owner) = nullptr;     // a slot still has its connection
        void (*cut_working)(void* owner) = nullptr;     // ends every connection still open
    };

    uint32_t grace_ms = 0;                // longest wait for the peers' close frames; 0: no clean stop
    std::atomic<bool> b_stopping{false};  // a stop has begun: no WebSocket may open without a close frame
    slots_view slots;                     // the active slots
    uint64_t stack_size = 0;              // of the stop's threads; 0: the platform's
    g_thread h_thread;                    // the stop thread
    int pipe_r = -1;                      // read end of the self-pipe the handler writes to
    sigset_t handled{};                   // the signals that got the handler (not ignored at start)
    sigset_t old_mask{};                  // the calling thread's mask before init()
    bool b_valid = false;                 // between a successful init() and close()

    // Byte the stop thread reads to end without a stop.
    static constexpr char QUIT = 0;

    G_STOP() = default;
    G_STOP(const G_STOP&) = delete;
    G_STOP& operator=(const G_STOP&) = delete;
    ~G_STOP() { close(); }

    // Run on the main thread before it starts any other thread: the handled
    // signals stay blocked in it until take_signals(), so every thread it
    // starts meanwhile inherits them blocked and none of their system calls
    // is ever interrupted. A grace of 0 leaves SIGTERM and SIGINT alone;
    // reload false leaves SIGHUP alone. 0; G_ERR_REFUSED when the self-pipe
    // could not be made (reported, and the signals keep their actions); or
    // the error of the thread's creation.
    uint32_t init(const slots_view& active, uint32_t grace, uint64_t stack, bool reload = false);
    // The calling thread (the main thread, once it has started the others,
    // then only waiting for them) takes the handled signals from here on;
    // the kernel gives a process's signal to its main thread first.
    void take_signals();
    // Restores the stop signals' default actions and the caller's mask
    // (SIGHUP is ignored from then on: a reload asked for while the process
    // ends has nothing left to do), ends the stop thread. Calling it again
    // does nothing.
    void close();

    // The stop itself, on the stop thread; false when the quit byte came
    // while it waited for the peers.
    bool stop_serving();

private:
    static void* bootstrap(void* arg);
    void run();
    // The close frame (going away) to every open WebSocket, on a thread of
    // its own during the stop.
    static void* bootstrap_closes(void* arg);
    void send_closes();
    // Waits for every slot to end its connection, at most grace_ms; false
    // when the quit byte came meanwhile.
    bool wait_for_peers();
};
