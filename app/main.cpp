/* main.cpp -- entry point: clears the terminal and runs one server object
 * from construction to tear-down. */
#include <csignal>
#include <cstdio>
#include <cwchar>

#include "server/g_socket.h"

int main(int, char**)
{
    // Sends pass MSG_NOSIGNAL, but console writes cannot: a reader of standard
    // output that goes away must cost the console, not the service.
    signal(SIGPIPE, SIG_IGN);
    // The server is stopped only from outside: every complete line must
    // already have left the process when that happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    wprintf(L"\x1b[H\x1b[J");
    fflush(stdout);
    {
        G_SOCKET server;
        if (server.b_valid)
            server.init();
    }
    return 0;
}
