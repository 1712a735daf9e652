#pragma once
// Certificates made with the OpenSSL API for the TLS tests: a key and a
// certificate, signed by an issuer or by itself.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/NetTransport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nettest {

struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

inline void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) std::abort();   // the test's own extension text is wrong
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key; signed by issuer (self-signed when null).
inline Identity MakeIdentity(const char *commonName, const char *altNames, const Identity *issuer, bool ca) {
    static long serial = 1;
    Identity id;
    id.key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, id.key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509 *issuerCert = issuer ? issuer->cert : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    AddExtension(cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca)
        AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (altNames)
        AddExtension(cert, issuerCert, NID_subject_alt_name, altNames);
    X509_sign(cert, issuer ? issuer->key : id.key, EVP_sha256());
    id.cert = cert;
    return id;
}

// Writes the CA's certificate to path (PEM) and makes that file the TLS
// client's extra CA file; false when either fails (the client reads the
// file on its first use, after which it can no longer be changed).
inline bool TrustCA(const Identity &ca, const std::string &path) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    const bool written = PEM_write_X509(out, ca.cert) == 1;
    return std::fclose(out) == 0 && written && Net::SSLTransport::SetCAFile(path.c_str());
}

} // namespace nettest
