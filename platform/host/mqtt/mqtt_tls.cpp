#include "mqtt_tls.h"
#include "mqtt_options.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

// Asked for a key's passphrase: there is none to give, and no one to ask
// (the bridge is a service). A key under one is refused before this.
static int no_passphrase(char *, int, int, void *) {
    return 0;
}

// OpenSSL's reason for the error it queued last, without its library's
// prefix ("certificate verify failed", "tlsv13 alert certificate required").
static std::string openssl_reason(void) {
    unsigned long e, last = 0;
    while ((e = ERR_get_error()) != 0)
        last = e;
    const char *r = last ? ERR_reason_error_string(last) : nullptr;
    return r ? r : "";
}

static bool failed(mqtt_session *s, const char *what) {
    std::string r = openssl_reason();
    s->why = std::string(what) + (r.empty() ? "" : ": " + r);
    return false;
}

bool mqtt_tls_prepare(mqtt_session *s) {
    const mqtt_options *o = s->where;
    ERR_clear_error();
    s->tls_ctx = SSL_CTX_new(TLS_client_method());
    if (!s->tls_ctx) return failed(s, "cannot set up TLS");
    SSL_CTX_set_min_proto_version(s->tls_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(s->tls_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_passwd_cb(s->tls_ctx, no_passphrase);
    SSL_CTX_set_mode(s->tls_ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!SSL_CTX_load_verify_locations(s->tls_ctx, o->cafile, o->capath))
        return failed(s, "cannot read the CAs");
    if (o->certfile && (!SSL_CTX_use_certificate_chain_file(s->tls_ctx, o->certfile) ||
                        !SSL_CTX_use_PrivateKey_file(s->tls_ctx, o->keyfile, SSL_FILETYPE_PEM) ||
                        !SSL_CTX_check_private_key(s->tls_ctx)))
        return failed(s, "cannot use the client certificate");
    return true;
}

// The broker's name is checked as an address when the host is one (its
// certificate must name that address), else as a DNS name, which also goes
// in the handshake (SNI) for a broker with several certificates.
bool mqtt_tls_start(mqtt_session *s) {
    const char *host = s->where->host;
    unsigned char address[16];
    bool literal =
        inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    ERR_clear_error();
    s->tls = SSL_new(s->tls_ctx);
    if (!s->tls || !SSL_set_fd(s->tls, s->fd)) return failed(s, "cannot set up TLS");
    X509_VERIFY_PARAM *param = SSL_get0_param(s->tls);
    bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                         : SSL_set_tlsext_host_name(s->tls, host) && SSL_set1_host(s->tls, host);
    if (!named) return failed(s, "cannot set the broker's name for TLS");
    SSL_set_connect_state(s->tls);
    return true;
}

// Why a TLS call failed: the certificate's check, OpenSSL's reason, the
// socket's error, or the broker's hanging up.
static std::string tls_failure(mqtt_session *s, int err, bool handshake) {
    long verified = SSL_get_verify_result(s->tls);
    if (handshake && verified != X509_V_OK) {
        ERR_clear_error();
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return "host name verification failed";
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    }
    std::string reason = openssl_reason();
    if (!reason.empty()) return reason;
    if (err == SSL_ERROR_SYSCALL && errno) return strerror(errno);
    return handshake ? "it hung up in the TLS handshake" : "it hung up";
}

mqtt_io mqtt_tls_handshake(mqtt_session *s) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(s->tls);
    s->tls_wants_write = false;
    if (rc == 1) return MQTT_IO_DONE;
    int err = SSL_get_error(s->tls, rc);
    if (err == SSL_ERROR_WANT_READ) return MQTT_IO_WAIT;
    if (err == SSL_ERROR_WANT_WRITE) {
        s->tls_wants_write = true;
        return MQTT_IO_WAIT;
    }
    s->why = tls_failure(s, err, true);
    return MQTT_IO_FAILED;
}

ssize_t mqtt_tls_read(mqtt_session *s, char *buf, size_t size) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(s->tls, buf, (int)(size > 1 << 30 ? 1 << 30 : size));
    if (n > 0) return n;
    int err = SSL_get_error(s->tls, n);
    if (err == SSL_ERROR_WANT_READ) return -1;
    if (err == SSL_ERROR_WANT_WRITE) {
        s->tls_wants_write = true;
        return -1;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == ECONNRESET) return 0; // hung up with our bytes unread
    std::string why = tls_failure(s, err, false);
    if (why == "it hung up" || why == "unexpected eof while reading") return 0;
    s->why = why;
    return -2;
}

ssize_t mqtt_tls_write(mqtt_session *s, const char *buf, size_t size) {
    ERR_clear_error();
    errno = 0;
    s->tls_wants_write = false;
    int n = SSL_write(s->tls, buf, (int)(size > 1 << 30 ? 1 << 30 : size));
    if (n > 0) return n;
    int err = SSL_get_error(s->tls, n);
    if (err == SSL_ERROR_WANT_WRITE) s->tls_wants_write = true;
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return 0;
    s->why = tls_failure(s, err, false);
    return -2;
}

bool mqtt_tls_pending(const mqtt_session *s) {
    return SSL_pending(s->tls) > 0;
}

void mqtt_tls_free(mqtt_session *s) {
    if (s->tls) SSL_free(s->tls);
    if (s->tls_ctx) SSL_CTX_free(s->tls_ctx);
    s->tls = nullptr;
    s->tls_ctx = nullptr;
    s->tls_wants_write = false;
}
