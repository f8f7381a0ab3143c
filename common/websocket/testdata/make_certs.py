#!/usr/bin/python3
"""Writes the TLS fixtures of the websocket client tests (run once; the output is committed):
ca.pem            a private test CA
server.pem/.key   a server certificate for the name localhost, signed by that CA
self_signed.pem/.key  a self-signed certificate for localhost that nobody trusts
"""
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

here = os.path.dirname(os.path.abspath(__file__))
start = datetime.datetime(2024, 1, 1)
end = datetime.datetime(2124, 1, 1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


def pem_key(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


ca_key = key()
ca = (x509.CertificateBuilder().subject_name(name("vesk test CA")).issuer_name(name("vesk test CA"))
      .public_key(ca_key.public_key()).serial_number(1).not_valid_before(start).not_valid_after(end)
      .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
      .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                   content_commitment=False, key_encipherment=False,
                                   data_encipherment=False, key_agreement=False,
                                   encipher_only=False, decipher_only=False), critical=True)
      .sign(ca_key, hashes.SHA256()))


def leaf(issuer_name, issuer_key, subject_key, serial):
    return (x509.CertificateBuilder().subject_name(name("localhost")).issuer_name(issuer_name)
            .public_key(subject_key.public_key()).serial_number(serial)
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(issuer_key, hashes.SHA256()))


server_key = key()
server = leaf(ca.subject, ca_key, server_key, 2)
self_key = key()
self_signed = leaf(name("localhost"), self_key, self_key, 3)

write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
write("server.pem", server.public_bytes(serialization.Encoding.PEM))
write("server.key", pem_key(server_key))
write("self_signed.pem", self_signed.public_bytes(serialization.Encoding.PEM))
write("self_signed.key", pem_key(self_key))
