/*
 * Builds two separate certificate hierarchies with OpenSSL and writes them as PEM files: one root
 * with two leaves, and an unrelated root with one leaf. make_certificate assembles and signs each
 * certificate in memory, then write_pair or write_certificate puts it on disk and the path goes
 * into the returned struct. A root has to exist before its leaves, which take their issuer name,
 * key identifier and signature from it. The private keys of both roots stay in memory and are gone
 * when make_test_certificates returns.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context tells the value parser which certificates to look at: "hash" is computed from the
// public key of `cert`, and "keyid:always" is read from the subject key identifier of `issuer`.
// Both must therefore be in place before the call that needs them.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // The certificate stores its own copy, appended at the end by -1, so the local extension still
    // has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_certificate(const char* common_name, EVP_PKEY* subject_key, X509* issuer,
                      EVP_PKEY* issuer_key, const char* alt_names) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // X.509 versions are counted from zero, so 2 means version 3, the one that can carry
    // extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // A DER integer is signed. With the top bit cleared, a first byte of 0x9C becomes 0x1C, and
    // the serial stays positive without an extra zero byte in front.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Validity starts an hour in the past, so a peer whose clock is slightly behind still accepts
    // the certificate, and ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kestrix-deploy tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A root names itself as issuer, which works only because its subject name is already filled
    // in at this point.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // This fails for an issuer without a subject key identifier; roots get theirs from the
        // "hash" extension above.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // Signing comes last because the signature covers every field and extension set before it.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::FILE* open_for_writing(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "writing a PEM file");
    return file;
}

void write_certificate(const std::string& path, X509* cert) {
    std::FILE* file = open_for_writing(path);
    bool ok = PEM_write_X509(file, cert) == 1;
    // fclose stands first in the condition, so the file is closed even after a failed write, and
    // an error while flushing counts as a failure too.
    check(std::fclose(file) == 0 && ok, "PEM_write_X509");
}

void write_key(const std::string& path, EVP_PKEY* key) {
    std::FILE* file = open_for_writing(path);
    bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    check(std::fclose(file) == 0 && ok, "PEM_write_PrivateKey");
}

CertificatePair write_pair(const std::string& dir, const std::string& stem, X509* cert,
                           EVP_PKEY* key) {
    CertificatePair pair{dir + "/" + stem + ".pem", dir + "/" + stem + "-key.pem"};
    write_certificate(pair.certificate, cert);
    write_key(pair.key, key);
    return pair;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir) {
    // loopback.test: for the tests whose own DNS server gives that name a loopback address.
    constexpr const char* loopback = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:loopback.test";
    TestCertificates made;

    Key ca_key = new_key();
    Cert ca = make_certificate("kestrix test CA", ca_key.get(), nullptr, ca_key.get(), nullptr);
    made.ca = dir + "/ca.pem";
    write_certificate(made.ca, ca.get());

    Key server_key = new_key();
    Cert server = make_certificate("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), loopback);
    made.server = write_pair(dir, "server", server.get(), server_key.get());

    Key stranger_key = new_key();
    Cert stranger = make_certificate("untrusted test CA", stranger_key.get(), nullptr,
                                     stranger_key.get(), nullptr);
    made.untrusted_ca = dir + "/untrusted-ca.pem";
    write_certificate(made.untrusted_ca, stranger.get());

    // This leaf has the same names as the server's, so a client can refuse it only for its issuer.
    Key untrusted_key = new_key();
    Cert untrusted = make_certificate("127.0.0.1", untrusted_key.get(), stranger.get(),
                                      stranger_key.get(), loopback);
    made.untrusted = write_pair(dir, "untrusted", untrusted.get(), untrusted_key.get());

    // Here the issuer is the trusted root, which leaves the host name as the one thing that does
    // not match.
    Key other_key = new_key();
    Cert other = make_certificate("other.invalid", other_key.get(), ca.get(), ca_key.get(),
                                  "DNS:other.invalid");
    made.other_name = write_pair(dir, "other-name", other.get(), other_key.get());
    return made;
}
