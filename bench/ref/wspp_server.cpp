/* wspp_server.cpp -- reference server on websocketpp (Boost.Asio transport):
 * plain WebSocket on PORT and TLS on PORT+1 (websocketpp has no detection of
 * TLS on a shared port), both in one io_service run by a pool of threads (one
 * per CPU this process may use). Answers "update", logs and prints nothing.
 * usage: wspp_server PORT PEMFILE */
#include "update_reply.h"
#include "ref_main.h"
#include "ref_tls.h"

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <sched.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using plain_server = websocketpp::server<websocketpp::config::asio>;
using tls_server = websocketpp::server<websocketpp::config::asio_tls>;
using ssl_context = websocketpp::lib::asio::ssl::context;

template <class Server>
void setup(Server& s, boost::asio::io_service& ios, unsigned short port)
{
    s.clear_access_channels(websocketpp::log::alevel::all);
    s.clear_error_channels(websocketpp::log::elevel::all);
    s.init_asio(&ios);
    s.set_reuse_addr(true);
    s.set_listen_backlog(boost::asio::socket_base::max_listen_connections);
    s.set_socket_init_handler([](websocketpp::connection_hdl, auto& sock) {
        boost::system::error_code ec;
        sock.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    });
    s.set_message_handler([&s](websocketpp::connection_hdl h, typename Server::message_ptr msg) {
        const std::string& p = msg->get_payload();
        if (!is_update(p.data(), p.size())) return;
        char reply[16];
        const int n = update_reply(reply, sizeof reply);
        websocketpp::lib::error_code ec;
        s.send(h, reply, size_t(n), websocketpp::frame::opcode::text, ec);
    });
    s.listen("127.0.0.1", std::to_string(port));
    s.start_accept();
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned short port = ref_start(argc, argv);
    if (port == 0) return 1;
    boost::asio::io_service ios;
    plain_server plain;
    tls_server secure;
    // websocketpp asks for a context per connection; one shared context keeps
    // the certificate loaded once, as the other servers do
    auto ctx = std::make_shared<ssl_context>(ssl_context::tls_server);
    if (!ref_tls_setup(ctx->native_handle(), argv[2])) return 1;
    secure.set_tls_init_handler([ctx](websocketpp::connection_hdl) { return ctx; });
    try {
        setup(plain, ios, port);
        setup(secure, ios, static_cast<unsigned short>(port + 1));
    } catch (const std::exception& e) {
        fprintf(stderr, "cannot listen: %s\n", e.what());
        return 1;
    }
    const int threads = usable_cpus();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ios] { ios.run(); });
    ios.run();
    for (auto& t : pool) t.join();
}
