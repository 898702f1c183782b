/* beast_sync.cpp -- reference server on Boost.Beast with the architecture of
 * the server under test: one blocking thread per connection. Plain and TLS on
 * one port, told apart by the first bytes; answers "update" and prints nothing.
 * usage: beast_sync PORT PEMFILE */
#include "update_reply.h"
#include "ref_main.h"
#include "ref_tls.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <csignal>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

template <class Stream>
void serve(websocket::stream<Stream>& ws)
{
    beast::flat_buffer in;
    char reply[16];
    ws.text(true);
    for (;;) {
        ws.read(in);
        auto d = in.cdata();
        if (is_update(d.data(), d.size())) {
            const int n = update_reply(reply, sizeof reply);
            ws.write(net::buffer(reply, size_t(n)));
        }
        in.consume(in.size());
    }
}

void session(tcp::socket sock, ssl::context& ctx)
{
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer first;
    const bool tls = beast::detect_ssl(sock, first, ec);
    if (ec) return;
    try {
        if (tls) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
            // a client sends nothing after its hello until the server answers,
            // so the handshake takes every byte the detection read
            ws.next_layer().handshake(ssl::stream_base::server, first.data());
            ws.accept();
            serve(ws);
        } else {
            websocket::stream<tcp::socket> ws(std::move(sock));
            ws.accept(first.data());
            serve(ws);
        }
    } catch (const std::exception&) {
        // the peer closed or broke the protocol: the connection simply ends
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned short port = ref_start(argc, argv);
    if (port == 0) return 1;
    ssl::context ctx(ssl::context::tls_server);
    if (!ref_tls_setup(ctx.native_handle(), argv[2])) return 1;
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(at.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(net::socket_base::max_listen_connections);
    for (;;) {
        tcp::socket sock(ioc);
        beast::error_code ec;
        acceptor.accept(sock, ec);
        if (ec) continue;
        std::thread(session, std::move(sock), std::ref(ctx)).detach();
    }
}
