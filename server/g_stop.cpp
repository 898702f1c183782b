/* g_stop.cpp -- the signal handler and its thread: the clean stop's steps
 * over the slots, and the certificate reload. */
#include "server/g_stop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/g_clock.h"
#include "runtime/g_console.h"
#include "tls/g_fd_guard.h"
#include "tls/g_tls_t.h"

namespace {

// The stop signals first; SIGHUP asks for the reload.
constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int STOP_SIGNAL_COUNT = 2;
constexpr int SIGNAL_COUNT = 3;

// The handler's only context: the pipe's write end and the signals it
// handles. Lock-free atomics, so reading them in the handler is safe.
std::atomic<int> signal_fd{-1};
std::atomic<bool> handler_for[SIGNAL_COUNT];
// A handler may run on any thread that takes the signal, while close() runs
// on another: the write end is closed only once no handler holds it, so a
// late byte never lands on a descriptor that has got the number since.
g_fd_guard signal_fd_guard;

void set_action(int sig, void (*action)(int))
{
    struct sigaction act {};
    act.sa_handler = action;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
}


// One byte for the stop thread; never blocks. A full pipe already holds a
// byte that wakes the thread.
void wake(char c)
{
    signal_fd_guard.enter();
    [[maybe_unused]] ssize_t n = send(signal_fd.load(), &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    signal_fd_guard.leave();
}

// Async-signal-safe only: sigaction, send, lock-free atomics and the
// guard's futex wake and close. After a stop signal both stop signals have
// their default action, so a second one ends the process at once; SIGHUP
// keeps the handler, every one asks for a reload.
extern "C" void on_signal(int sig)
{
    const int saved = errno;
    if (sig != SIGHUP)
        for (int i = 0; i < STOP_SIGNAL_COUNT; ++i)
            if (handler_for[i].load())
                set_action(SIGNALS[i], SIG_DFL);
    wake(static_cast<char>(sig));
    errno = saved;
}

bool ignored_at_start(int sig)
{
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Poll step of the wait for the peers: short against any useful grace time.
constexpr uint64_t WAIT_STEP_MS = 10;

}  // namespace

uint32_t G_STOP::init(const slots_view& active, uint32_t grace, uint64_t stack, bool reload)
{
    close();
    slots = active;
    grace_ms = grace;
    stack_size = stack;
    b_stopping = false;
    sigemptyset(&handled);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        const bool wanted = i < STOP_SIGNAL_COUNT ? grace != 0 : reload;
        if (wanted && !ignored_at_start(SIGNALS[i]))
            sigaddset(&handled, SIGNALS[i]);
    }

    // a socket pair as the self-pipe: send() takes MSG_DONTWAIT, so the
    // handler never blocks and the descriptors keep their flags
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        print_format_inline(errno, L"socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)");
        return G_ERR_REFUSED;
    }
    pipe_r = fds[0];
    signal_fd = fds[1];

    pthread_sigmask(SIG_BLOCK, &handled, &old_mask);
    h_thread.conf_stack(stack_size, true);
    const uint32_t e = h_thread.create(bootstrap, this);
    if (e != 0) {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        signal_fd_guard.retire(signal_fd.exchange(-1));
        ::close(pipe_r);
        pipe_r = -1;
        return e;
    }
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        const bool mine = sigismember(&handled, SIGNALS[i]) == 1;
        handler_for[i] = mine;
        if (mine)
            sigaction(SIGNALS[i], &act, nullptr);
    }
    b_valid = true;
    return 0;
}

void G_STOP::close()
{
    if (!b_valid)
        return;
    b_valid = false;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (handler_for[i].exchange(false))
            set_action(SIGNALS[i], SIGNALS[i] == SIGHUP ? SIG_IGN : SIG_DFL);
    wake(QUIT);
    h_thread.wait();
    h_thread.close();
    signal_fd_guard.retire(signal_fd.exchange(-1));
    ::close(pipe_r);
    pipe_r = -1;
    // a signal that came meanwhile is delivered now, with its default action
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void* G_STOP::bootstrap(void* arg)
{
    static_cast<G_STOP*>(arg)->run();
    return nullptr;
}

void G_STOP::take_signals()
{
    if (b_valid)
        pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void G_STOP::run()
{
    for (;;) {
        char c = QUIT;
        const ssize_t r = ::read(pipe_r, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || c == QUIT)
            return;
        // a stop in progress has no use for a new certificate
        if (c == SIGHUP) {
            if (!b_stopping)
                g_tls_t::reload_cer();
            continue;
        }
        if (!b_stopping && !stop_serving())
            return;
    }
}

bool G_STOP::stop_serving()
{
    b_stopping = true;
    // no new connection: the slots' accepts fail and the slots end once
    // their connection is over
    slots.close_listener(slots.p_owner);
    // The close frames leave from a thread of their own: a peer that reads
    // nothing can hold a send (or the send lock, through a reply) until the
    // send time-out, and the wait below must still end on time. The cut at
    // its end fails such a send at once.
    g_thread sender;
    sender.conf_stack(stack_size, true);
    const bool apart = sender.create(bootstrap_closes, this) == 0;
    if (!apart)
        send_closes();
    const bool waited = wait_for_peers();
    // the peers that did not close in time are cut off
    if (waited)
        slots.cut_working(slots.p_owner);
    if (apart) {
        sender.wait();
        sender.close();
    }
    return waited;
}

void* G_STOP::bootstrap_closes(void* arg)
{
    static_cast<G_STOP*>(arg)->send_closes();
    return nullptr;
}

// A slot whose handshake is still running sends its own close frame once it
// has opened the WebSocket, as it finds b_stopping set.
void G_STOP::send_closes()
{
    slots.close_open(slots.p_owner);
}

bool G_STOP::wait_for_peers()
{
    const uint64_t deadline = mono_now_ms() + grace_ms;
    for (;;) {
        const bool open = slots.any_working(slots.p_owner);
        const uint64_t now = mono_now_ms();
        if (!open || now >= deadline)
            return true;
        pollfd p{pipe_r, POLLIN, 0};
        const uint64_t step = deadline - now < WAIT_STEP_MS ? deadline - now : WAIT_STEP_MS;
        if (poll(&p, 1, int(step)) > 0) {
            char c = QUIT;
            if (::read(pipe_r, &c, 1) <= 0 || c == QUIT)
                return false;
        }
    }
}
