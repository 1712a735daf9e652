#pragma once
// The identity of the tests' stand-in web service.
#include "test_certs.h"

#include "common/temp_folder.h"

namespace nettest {

// A web service's identity for the tests of one process: a test CA, trusted
// by the TLS client, and the certificate it issued for DNS:localhost and
// IP:127.0.0.1 (made on first use).
struct LocalhostService {
    testutil::TempFolder folder;
    Identity ca, server;
    bool trusted = false;
    LocalhostService() {
        ca = MakeIdentity("Morvex Test CA", nullptr, nullptr, true);
        server = MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false);
        trusted = TrustCA(ca, folder.File("ca.pem"));
    }
    static LocalhostService &Get() {
        static LocalhostService service;
        return service;
    }
};

} // namespace nettest
