/* main.cpp -- entry point: clears the terminal and runs one server object
 * from construction to tear-down. */
#include <csignal>

#include "runtime/g_console.h"
#include "server/g_socket.h"

int main(int, char**)
{
    // A closed 0, 1 or 2 would be taken by the next descriptor opened, and
    // the listening socket or a connection would then receive console text.
    open_standard_descriptors();
    // Sends pass MSG_NOSIGNAL, but console writes cannot: a reader of standard
    // output that goes away must cost the console, not the service.
    signal(SIGPIPE, SIG_IGN);
    g_console::out().print(L"\x1b[H\x1b[J");
    {
        G_SOCKET server;
        if (server.b_valid)
            server.init();
    }
    return 0;
}
