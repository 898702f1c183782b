/* read_loop.h -- the connection slot's read loop over WEBSOCKET_SRV::decrypt
 * in miniature, for the websocket tests and the decrypt fuzzer: receives
 * are appended to one buffer, every complete frame is taken, an unfinished
 * one is moved to the buffer's start for the next receive. */
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "websocket/websocket_srv.h"

// The messages decoded from the receives in order; a result of 0 or less
// ends the list with "<result>", as it ends the connection.
inline std::vector<std::string> read_loop(WEBSOCKET_SRV& ws, const std::vector<std::string>& receives)
{
    size_t total_size = 0;
    for (const auto& r : receives)
        total_size += r.size();
    // the decoder may write one byte behind what is held
    std::unique_ptr<char[]> buffer(new char[total_size + 1]);
    char* const B = buffer.get();
    const bool legacy = ws.version < WS_VERSION_RFC6455;
    std::vector<std::string> messages;
    size_t kept = 0;
    for (const auto& piece : receives) {
        // a receive returns at least one byte, or the connection has ended
        if (piece.empty())
            continue;
        memcpy(B + kept, piece.data(), piece.size());
        const size_t total = kept + piece.size();
        char* frame = B;
        size_t held = total;
        char* cursor = nullptr;
        int64_t r = ws.decrypt(frame, held, cursor);
        for (;;) {
            if (r <= 0) {
                messages.push_back("<" + std::to_string(r) + ">");
                return messages;
            }
            if (ws.b_incomplete) {
                memmove(B, frame, held);
                kept = held;
                break;
            }
            messages.emplace_back(cursor, legacy ? size_t(r) - 1 : size_t(r));
            if (!ws.b_saved_byte) {
                kept = 0;
                break;
            }
            frame = cursor + r;
            held = size_t((B + total) - frame);
            r = ws.decrypt(frame, held, cursor);
        }
    }
    return messages;
}
