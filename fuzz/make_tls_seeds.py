"""Seeds of tls_fuzz: the cert, key and ca files a node start loads.

A seed is a byte of flags (1: a ca file follows, 2: client certificates are
required), then the cert and key files, each after two bytes of length, then
the ca file. The certificate and its P-256 key were made once, for these
seeds only: a self-signed certificate for quorl.invalid that nothing trusts.
make_corpus.py writes them into fuzz/corpus/tls/.
"""
import struct

CERT = """\
-----BEGIN CERTIFICATE-----
MIIBoTCCAUegAwIBAgIUCQkPXxHNZ7ALEpvyffhlDcVJ6xMwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNcXVvcmwuaW52YWxpZDAgFw0yNjEyMTQyMDQ5MTNaGA8yMTI2
MTEyMDIwNDkxM1owGDEWMBQGA1UEAwwNcXVvcmwuaW52YWxpZDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABAO4Me7auygWnqAopAn75Ywn4VemffX3EyxjS8CAuHg2
dpBNW5bvW1Qyu0+QtdnhmZnom9n1phabmfIcLEJmG7+jbTBrMB0GA1UdDgQWBBQ9
H24NjvA6veawrBz88PAuG6mJtzAfBgNVHSMEGDAWgBQ9H24NjvA6veawrBz88PAu
G6mJtzAPBgNVHRMBAf8EBTADAQH/MBgGA1UdEQQRMA+CDXF1b3JsLmludmFsaWQw
CgYIKoZIzj0EAwIDSAAwRQIhAOvvqjVdU+6Eyah0GWLZILer+vO/WL8Ub1QBr4pe
qEMtAiAMGgXf4ElRFgoZBG9nlOyQqoKVxy1vAG6zU9xGrRZctA==
-----END CERTIFICATE-----
"""

KEY = """\
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgIX62Yx/3UtQ3Ehg8
5Ypck0vFjr3v7ycFw69Z1g8HTDehRANCAAQDuDHu2rsoFp6gKKQJ++WMJ+FXpn31
9xMsY0vAgLh4NnaQTVuW71tUMrtPkLXZ4ZmZ6JvZ9aYWm5nyHCxCZhu/
-----END PRIVATE KEY-----
"""

EC_KEY = """\
-----BEGIN EC PRIVATE KEY-----
MHcCAQEEICF+tmMf91LUNxIYPOWKXJNLxY697+8nBcOvWdYPB0w3oAoGCCqGSM49
AwEHoUQDQgAEA7gx7tq7KBaeoCikCfvljCfhV6Z99fcTLGNLwIC4eDZ2kE1blu9b
VDK7T5C12eGZmeib2fWmFpuZ8hwsQmYbvw==
-----END EC PRIVATE KEY-----
"""


def seed(flags, cert, key, ca=""):
    files = b""
    for text in (cert, key):
        data = text.encode()
        files += struct.pack(">H", len(data)) + data
    return bytes([flags]) + files + ca.encode()


SEEDS = {
    "pkcs8": seed(0, CERT, KEY),
    "sec1_with_ca": seed(1, CERT, EC_KEY, CERT),
    "required_client_cert": seed(3, CERT + CERT, KEY, CERT),
    "rsa_label": seed(0, CERT, KEY.replace("PRIVATE KEY", "RSA PRIVATE KEY")),
    "key_before_text": seed(0, "text\n" + CERT, "a line\n" + KEY + CERT),
    "no_certificate": seed(0, KEY, KEY),
}
