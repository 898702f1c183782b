/* beast_async.cpp -- reference server on Boost.Beast, asynchronous: one
 * io_context run by a pool of threads (one per CPU this process may use), a
 * strand per connection. Plain and TLS on one port, told apart by the first
 * bytes; answers "update" and prints nothing.
 * usage: beast_async PORT PEMFILE */
#include "update_reply.h"
#include "ref_main.h"
#include "ref_tls.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sched.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Read a message, answer it if it asks for an update, read the next.
template <class Stream>
class ws_session : public std::enable_shared_from_this<ws_session<Stream>> {
public:
    template <class... Args>
    explicit ws_session(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    // Plain sessions pass the bytes the detector already read, which hold the start of the HTTP
    // upgrade request and would otherwise be lost. Beast copies them before async_accept returns,
    // so the buffer need not outlive this call.
    void accept(beast::flat_buffer&& first)
    {
        ws_.text(true);
        // The handler's shared pointer is what keeps the session alive. On an error no further
        // operation is started, the last reference goes and the connection closes with the object.
        ws_.async_accept(first.data(), [self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

    void read()
    {
        ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->on_read();
        });
    }

private:
    // Each path ends in exactly one new operation, so a session never has a read and a write
    // pending together.
    void on_read()
    {
        auto d = in_.cdata();
        if (!is_update(d.data(), d.size())) {
            in_.consume(in_.size());
            read();
            return;
        }
        // Emptied before the next read, because async_read appends to what the buffer holds.
        in_.consume(in_.size());
        const int n = update_reply(reply_, sizeof reply_);
        // The next read waits until the write is done, so reply_ is not overwritten while it is
        // being sent.
        ws_.async_write(net::buffer(reply_, size_t(n)), [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->read();
        });
    }

    websocket::stream<Stream> ws_;
    beast::flat_buffer in_;
    // A member, since the bytes must stay valid until async_write completes. The longest reply
    // comes from byte 255: "58,288\n", 7 characters plus the terminator.
    char reply_[16];
};

using plain_stream = beast::tcp_stream;
using tls_stream = ssl::stream<beast::tcp_stream>;

// Looks at the first bytes, then hands the connection to a plain or TLS session.
class detector : public std::enable_shared_from_this<detector> {
public:
    detector(tcp::socket sock, ssl::context& ctx) : stream_(std::move(sock)), ctx_(ctx) {}

    // Kept apart from the constructor because shared_from_this needs an owning shared_ptr to exist
    // first.
    void run()
    {
        beast::async_detect_ssl(stream_, first_, [self = shared_from_this()](beast::error_code ec, bool tls) {
            if (!ec) self->on_detect(tls);
        });
    }

private:
    void on_detect(bool tls)
    {
        if (!tls) {
            std::make_shared<ws_session<plain_stream>>(std::move(stream_))->accept(std::move(first_));
            return;
        }
        auto s = std::make_shared<ws_session<tls_stream>>(std::move(stream_), ctx_);
        s->ws().next_layer().async_handshake(
            ssl::stream_base::server, first_.data(),
            [s](beast::error_code ec, size_t) {
                // The bytes read for detection were TLS data and went to the TLS handshake, so the
                // WebSocket handshake starts with an empty buffer.
                if (!ec) s->accept(beast::flat_buffer());
            });
    }

    beast::tcp_stream stream_;
    ssl::context& ctx_;
    beast::flat_buffer first_;
};

// Owns the listening socket and keeps one accept pending at a time; the pending handler holds the
// reference that keeps it alive.
class listener : public std::enable_shared_from_this<listener> {
public:
    listener(net::io_context& ioc, ssl::context& ctx, tcp::endpoint at)
        : ioc_(ioc), ctx_(ctx), acceptor_(net::make_strand(ioc))
    {
        acceptor_.open(at.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    void accept()
    {
        // The new socket gets its own strand as executor, so one connection's handlers never run
        // concurrently, whichever pool thread picks them up.
        acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
            if (!ec) {
                sock.set_option(tcp::no_delay(true), ec);
                std::make_shared<detector>(std::move(sock), self->ctx_)->run();
            }
            self->accept();
        });
    }

private:
    net::io_context& ioc_;
    ssl::context& ctx_;
    tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv)
{
    const unsigned short port = ref_start(argc, argv);
    if (port == 0) return 1;
    // Declared before ioc and so destroyed after it, as handlers still queued there may refer to
    // it.
    ssl::context ctx(ssl::context::tls_server);
    if (!ref_tls_setup(ctx.native_handle(), argv[2])) return 1;
    const int threads = usable_cpus();
    net::io_context ioc(threads);
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
    // Must come before run(), which returns at once when there is no work.
    std::make_shared<listener>(ioc, ctx, at)->accept();
    std::vector<std::thread> pool;
    // Starts at 1 because the main thread is the pool's remaining member: with 4 CPUs, 3 threads
    // are created.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
}
