/*
 * Hooks a record into OpenSSL's certificate checks and words what went wrong.
 * keep_certificate_verdict ties the caller's CertificateVerdict to the SSL_CTX and installs
 * check_and_record, which finds it again by going from the store context to the SSL and on to its
 * SSL_CTX. The verdict must therefore outlive the handshakes made with that context.
 */
#include "release/certificate_refusal.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

int check_and_record(int passed, X509_STORE_CTX* store) {
    if (passed) return passed;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* verdict = static_cast<CertificateVerdict*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // Only the first failure is kept. The result goes back unchanged either way, so recording
    // never lets a refused certificate through.
    if (verdict != nullptr && verdict->failure == 0)
        verdict->failure = X509_STORE_CTX_get_error(store);
    return passed;
}

}  // namespace

CURLcode keep_certificate_verdict(CURL*, void* ssl_context, void* verdict) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set_app_data(context, verdict);
    // Passing the current mode back in keeps the verification already configured; only the
    // callback is replaced.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), check_and_record);
    return CURLE_OK;
}

std::string certificate_problem_text(long failure) {
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(failure);
}

std::string refused_certificate_text(CURL* curl) {
    // The proxy's certificate is checked first: a check that did not end in success makes it
    // the proxy's. A CONNECT answered means the proxy was passed: the server's.
    long proxy_result = 0, connect_code = 0, port = 0;
    char* address = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_result);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
    const char* at = address != nullptr ? address : "?";
    if (proxy_result != X509_V_OK)
        return fmt::format("the proxy's certificate was refused (the proxy at {} port {})", at,
                           port);
    if (connect_code != 0)
        return fmt::format(
            "the server's certificate was refused, reached through the proxy at {} port {}", at,
            port);
    return "";
}
