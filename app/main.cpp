/* main.cpp -- entry point: chooses the console format, clears the terminal
 * and runs one server object from construction to tear-down. */
#include <csignal>

#include "runtime/g_console.h"
#include "runtime/g_log.h"
#include "server/g_socket.h"

int main(int, char**)
{
    // A closed 0, 1 or 2 would be taken by the next descriptor opened, and
    // the listening socket or a connection would then receive console text.
    open_standard_descriptors();
    // Sends pass MSG_NOSIGNAL, but console writes cannot: a reader of standard
    // output that goes away must cost the console, not the service.
    signal(SIGPIPE, SIG_IGN);
    // read by every thread from now on, so set before the first one starts
    g_log_set_format(G_SOCKET::log_format());
    // a journal keeps no screen to clear
    if (g_log_get_format() == G_LOG_TERMINAL)
        g_console::out().print(L"\x1b[H\x1b[J");
    // A supervisor or a script must tell a server that could not serve (a
    // port in use, too few descriptors, settings that cannot run) from one
    // that was stopped.
    uint32_t result = 0;
    {
        G_SOCKET server;
        result = server.b_valid ? server.init() : server.start_error;
    }
    return G_SOCKET::exit_status(result);
}
