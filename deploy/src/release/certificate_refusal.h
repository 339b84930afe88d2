#pragma once
// Which certificate a refused TLS handshake was about, and why, for the HTTP client's report.
// libcurl tells the proxy's verdict apart from the server's, but loses the server's reason when
// the server is reached through an https:// proxy ("SSL_ERROR_SYSCALL": the proxy's layer clears
// OpenSSL's error queue on its way): the certificate checks' own verdict is kept here for that.
#include <curl/curl.h>

#include <string>

// The first certificate-check failure of a transfer's handshakes, an X509_V_ERR_* code; 0 while
// every check passed. A failure ends its handshake, so it is the last handshake's.
struct CertificateVerdict {
    long failure = 0;
};

// For CURLOPT_SSL_CTX_FUNCTION (context: the CertificateVerdict): the checks of the handshakes
// made with this context record their failure, and decide as before.
CURLcode keep_certificate_verdict(CURL* curl, void* ssl_context, void* verdict);

// "SSL certificate problem: unable to get local issuer certificate", as libcurl words it.
std::string certificate_problem_text(long failure);

// After a refused certificate: whose it was, with the address connected to (the proxy's when
// there is one); empty without a proxy, where only the server's can be meant.
std::string refused_certificate_text(CURL* curl);
