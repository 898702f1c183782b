/* fuzz_handshake.cpp -- arbitrary requests through
 * WEBSOCKET_SRV::calc_web_socket_header with the 2048-byte response buffer
 * of the handshake. The request is NUL-terminated as the handshake leaves it;
 * a response must end inside the buffer with its NUL. The same bytes go
 * through WEBSOCKET_SRV::request_length, whose answer must stay within them
 * and not change when more bytes follow. */
#include "websocket/websocket_srv.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> request(new char[size + 1]);
    memcpy(request.get(), data, size);
    request[size] = 0;
    std::unique_ptr<char[]> response(new char[WS_RESPONSE_SIZE]);

    const unsigned long length = WEBSOCKET_SRV::request_length(reinterpret_cast<const char*>(data), size);
    if (length > size)
        abort();
    if (length && (WEBSOCKET_SRV::request_length(reinterpret_cast<const char*>(data), length) != length ||
                   WEBSOCKET_SRV::request_length(reinterpret_cast<const char*>(data), length - 1) != 0))
        abort();

    WEBSOCKET_SRV ws;
    const int64_t n = ws.calc_web_socket_header(request.get(), size, response.get(), WS_RESPONSE_SIZE);
    if (n > 0) {
        if (uint64_t(n) >= WS_RESPONSE_SIZE || response[n] != 0)
            abort();
        if (ws.version != WS_VERSION_RFC6455 && ws.version != WS_VERSION_LEGACY)
            abort();
    }
    return 0;
}
