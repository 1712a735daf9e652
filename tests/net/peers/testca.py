"""A test certificate authority for the peers, made with the openssl tool.

make_certificates(folder, name) writes, below FOLDER/peer-certs, a CA
("<name> CA") and a certificate for DNS:localhost and IP:127.0.0.1 signed
by it (server.pem, server.key), then FOLDER/ca.pem (through a temporary
name), the authority a client must trust. Gives the certificate folder.
"""
import os
import subprocess

CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[local]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
"""


def make_certificates(folder, name):
    certs = os.path.join(folder, "peer-certs")
    os.makedirs(certs, exist_ok=True)

    def openssl(*arguments):
        subprocess.run(("openssl",) + arguments, cwd=certs, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    with open(os.path.join(certs, "x509.cnf"), "w") as out:
        out.write(CONFIG)
    key = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", "-config", "x509.cnf", "-extensions", "ca", "-days", "2", "-subj",
            "/CN=%s CA" % name, "-out", "ca.pem", "-keyout", "ca.key", *key)
    openssl("req", "-new", "-config", "x509.cnf", "-subj", "/CN=localhost", "-out", "server.csr",
            "-keyout", "server.key", *key)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7",
            "-days", "2", "-extfile", "x509.cnf", "-extensions", "local", "-out", "server.pem")
    with open(os.path.join(certs, "ca.pem"), "rb") as source:
        authority = source.read()
    with open(os.path.join(folder, "ca.pem.tmp"), "wb") as out:
        out.write(authority)
    os.rename(os.path.join(folder, "ca.pem.tmp"), os.path.join(folder, "ca.pem"))
    return certs
