#pragma once
// Throw-away certificates for HTTPS on loopback: a CA that the tests trust (through
// SSL_CERT_FILE), a server certificate it signs for 127.0.0.1, ::1, localhost and loopback.test
// (a name that the tests' own DNS servers give a loopback address), and for the
// refusal cases a second CA nobody trusts and a certificate for another name.
#include <string>

struct CertificatePair {
    std::string certificate;  // PEM file paths
    std::string key;
};

struct TestCertificates {
    std::string ca;              // the trusted CA's certificate (PEM file)
    CertificatePair server;      // 127.0.0.1 / ::1 / localhost / loopback.test, signed by `ca`
    std::string untrusted_ca;    // a second CA's certificate
    CertificatePair untrusted;   // the same names, signed by `untrusted_ca`
    CertificatePair other_name;  // "other.invalid" only, signed by `ca`
};

// Makes fresh keys (P-256) and certificates, written as PEM files into `dir`: ca.pem,
// server.pem, server-key.pem, untrusted-ca.pem, untrusted.pem, untrusted-key.pem,
// other-name.pem, other-name-key.pem. Throws std::runtime_error on failure.
TestCertificates make_test_certificates(const std::string& dir);
