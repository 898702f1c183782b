/* ref_tls.h -- the TLS settings every reference server uses: the same protocol
 * floor, cipher lists, server preference and security level as the server
 * under test, and one PEM file holding chain and key. */
#pragma once

#include <openssl/ssl.h>

#include <cstdio>

// Returns false (after saying why) when the certificate or key cannot be used.
inline bool ref_tls_setup(SSL_CTX* ctx, const char* pem)
{
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128");
    SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_security_level(ctx, 2);
    if (SSL_CTX_use_certificate_chain_file(ctx, pem) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pem, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        fprintf(stderr, "cannot use certificate and key from %s\n", pem);
        return false;
    }
    return true;
}
