/* tls_test_util.cpp -- certificates, loopback pairs and the OpenSSL peer
 * used by the transport tests. */
#include "tls_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tls_test {

// mkdtemp fills in the Xs in place, so the template has to be a writable local array. If it fails,
// path stays empty and the destructor has nothing to remove.
temp_dir::temp_dir() {
    char name[] = "/tmp/tls_test_XXXXXX";
    if (mkdtemp(name)) path = name;
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") unlink(file(n).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// The certificate is passed as both issuer and subject because it is self-signed. X509_add_ext
// stores a copy, so ext is freed here whether or not adding worked.
bool add_san(X509* cert, const char* san) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// With wrong_key the certificate holds and is signed by pkey while the file receives other, so the
// two halves of the PEM file don't match. Failures fall through to the frees at the end, which
// accept null.
bool make_cert(const std::string& path, const cert_options& opts) {
    EVP_PKEY* pkey = new_key();
    EVP_PKEY* other = opts.wrong_key ? new_key() : nullptr;
    X509* cert = X509_new();
    bool ok = pkey && cert && (!opts.wrong_key || other);
    if (ok) {
        // The version field counts from zero: 2 means X.509 v3, which extensions such as the
        // alternative name require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Both offsets count from now. The defaults, -3600 and 2592000, give a certificate valid
        // from an hour ago until 30 days ahead; a negative valid_until_s makes one that has
        // already expired.
        X509_gmtime_adj(X509_getm_notBefore(cert), opts.valid_from_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), opts.valid_until_s);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(opts.cn), -1, -1, 0);
        // The issuer name is copied, so the CN entry must already be in place for issuer and
        // subject to agree.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, pkey);
        // Signing comes last because the signature covers the fields set above, including the
        // extension. X509_sign returns the signature length, hence the test for > 0.
        ok = (!opts.san || add_san(cert, opts.san)) && X509_sign(cert, pkey, EVP_sha256()) > 0;
    }
    FILE* f = ok ? fopen(path.c_str(), "w") : nullptr;
    if (f) {
        ok = PEM_write_X509(f, cert) == 1;
        if (ok && opts.with_key)
            ok = PEM_write_PrivateKey(f, opts.wrong_key ? other : pkey, opts.passphrase ? EVP_aes_128_cbc() : nullptr,
                                      reinterpret_cast<const unsigned char*>(opts.passphrase),
                                      opts.passphrase ? int(strlen(opts.passphrase)) : 0, nullptr, nullptr) == 1;
        fclose(f);
    } else {
        ok = false;
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
    EVP_PKEY_free(other);
    return ok;
}

void set_timeouts(int fd, int timeout_ms) {
    // 1500 ms becomes 1 s and 500000 us. A total of zero would mean no time-out at all.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

tcp_pair::tcp_pair(int timeout_ms) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes it back into a, which the
    // connect below uses.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) close(l);
        return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection before accept is called, so one thread can do
    // both blocking calls in turn.
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        server = ::accept(l, nullptr, nullptr);
    }
    close(l);
    int one = 1;
    for (int fd : {client, server}) {
        if (fd < 0) continue;
        set_timeouts(fd, timeout_ms);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

// Descriptors handed out by take_client or take_server were reset to -1 and are left to their new
// owner.
tcp_pair::~tcp_pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

namespace {

bool configure(SSL_CTX* ctx, const peer_options& o) {
    bool ok = true;
    // Set first because the level decides which certificates and keys OpenSSL accepts when they
    // are loaded below.
    if (o.security_level >= 0) SSL_CTX_set_security_level(ctx, o.security_level);
    if (o.min_version) ok &= SSL_CTX_set_min_proto_version(ctx, o.min_version) == 1;
    if (o.max_version) ok &= SSL_CTX_set_max_proto_version(ctx, o.max_version) == 1;
    if (o.ciphersuites) ok &= SSL_CTX_set_ciphersuites(ctx, o.ciphersuites) == 1;
    if (o.cipher_list) ok &= SSL_CTX_set_cipher_list(ctx, o.cipher_list) == 1;
    if (o.groups) ok &= SSL_CTX_set1_groups_list(ctx, o.groups) == 1;
    if (!o.cert_file.empty()) {
        // Certificate and key come from the same file, the layout make_cert writes. Loading the
        // certificate first lets OpenSSL check the key against it.
        ok &= SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) == 1;
        ok &= SSL_CTX_use_PrivateKey_file(ctx, o.cert_file.c_str(), SSL_FILETYPE_PEM) == 1;
    }
    return ok;
}

}  // namespace

// Setup runs in the calling thread; if it fails, ssl stays null and the new thread merely closes
// fd, leaving result at its defaults. The thread writes result through this, so read it only after
// join().
void tls_peer::start(int fd, bool server, const peer_options& options, script after) {
    ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    bool ok = ctx && configure(ctx, options);
    ssl = ok ? SSL_new(ctx) : nullptr;
    if (ssl) SSL_set_fd(ssl, fd);
    thread = std::thread([this, fd, server, after] {
        if (!ssl) {
            close(fd);
            return;
        }
        result.handshake = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (result.handshake == 1) {
            result.version = SSL_get_version(ssl);
            result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
            result.group = SSL_get_negotiated_group(ssl);
            result.ok = !after || after(ssl, fd);
        } else if (after) {
            // scripts that expect a refused handshake still see the socket
            result.ok = after(nullptr, fd);
        }
        ERR_clear_error();
        // SSL_set_fd does not hand over ownership, so the descriptor is closed here. Unless the
        // script calls SSL_shutdown, the other end sees the TCP stream end without a close_notify.
        close(fd);
    });
}

void tls_peer::join() {
    if (thread.joinable()) thread.join();
}

// The thread uses ssl until it ends, so joining has to come before the frees.
tls_peer::~tls_peer() {
    join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

bool ssl_read_all(SSL* ssl, void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        // SSL_read takes an int length and may return less than asked, so large requests are
        // capped and the loop continues: for n = 10, a read of 4 leaves 6.
        int r = SSL_read(ssl, p, n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ssl_write_all(SSL* ssl, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        int r = SSL_write(ssl, p, n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool read_all(int fd, void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        // Only an interrupting signal is retried. An expired receive time-out also gives -1, but
        // with EAGAIN, and ends the read just as a closed connection (0) does.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The kernel's thread id, unlike pthread_self, is what names the entries under /proc/self/task.
int current_tid() { return static_cast<int>(syscall(SYS_gettid)); }

bool wait_blocked(int tid, long syscall_nr, int timeout_ms) {
    std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(file);
        // The extraction itself must be tested, since a failed one stores 0 in nr, which is a real
        // call number on some platforms. A missing file also fails here, so a thread that has
        // ended leads to a time-out.
        long nr = -1;
        // "running" while on a processor; a number while inside a call
        if (f >> nr && nr == syscall_nr) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The same n and seed give the same bytes, so both ends can build the expected data independently.
// Bits 16 to 23 are used because the low bits of such a generator repeat quickly. With seed 0, x
// starts at 1, becomes 1103527590, and the first byte is 0xC6.
std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return v;
}

}  // namespace tls_test
