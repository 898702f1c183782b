/* ws_test_cert.cpp -- the certificates the end-to-end tests put in a
 * server's place, with the dates and faults they need:
 *   ws_test_cert FILE CN [FROM_S UNTIL_S] [no-key|wrong-key]
 * FROM_S and UNTIL_S are the not-before and not-after times in seconds from
 * now (negative: in the past). Exits 0 when the file was written. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls_test_util.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE CN [FROM_S UNTIL_S] [no-key|wrong-key]\n", argv[0]);
        return 2;
    }
    tls_test::cert_options opts;
    opts.cn = argv[2];
    int next = 3;
    if (argc >= 5) {
        opts.valid_from_s = std::strtol(argv[3], nullptr, 10);
        opts.valid_until_s = std::strtol(argv[4], nullptr, 10);
        next = 5;
    }
    for (; next < argc; ++next) {
        if (std::strcmp(argv[next], "no-key") == 0)
            opts.with_key = false;
        else if (std::strcmp(argv[next], "wrong-key") == 0)
            opts.wrong_key = true;
        else
            return 2;
    }
    return tls_test::make_cert(argv[1], opts) ? 0 : 1;
}
