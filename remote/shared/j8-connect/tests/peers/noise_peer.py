#!/usr/bin/python3
"""An independent Noise peer (dissononce) for the handshake tests.

Usage: noise_peer.py PATTERN ROLE PROLOGUE_HEX [s=HEX] [rs=HEX] [psk=HEX]
PATTERN is IK or NKpsk0, ROLE initiator or responder. Lines in and out
are hex. Initiator: reads payload 1, writes "msg <hex>"; reads message 2,
writes "payload <hex>". Responder: reads message 1, writes "payload <hex>"
and "rs <hex>"; reads payload 2, writes "msg <hex>". Both end with
"hash <hex>", "k1 <hex>", "k2 <hex>".
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def out(tag, data):
    sys.stdout.write("%s %s\n" % (tag, bytes(data).hex()))
    sys.stdout.flush()


def read_hex():
    return bytes.fromhex(sys.stdin.readline().strip())


def main():
    pattern_name, role, prologue = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    opts = dict(a.split("=", 1) for a in sys.argv[4:])
    dh = X25519DH()
    pattern = IKHandshakePattern() if pattern_name == "IK" else PSKPatternModifier(0).modify(NKHandshakePattern())
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(opts["s"]))) if "s" in opts else None
    rs = PublicKey(bytes.fromhex(opts["rs"])) if "rs" in opts else None
    psks = [bytes.fromhex(opts["psk"])] if "psk" in opts else None
    initiator = role == "initiator"
    hs.initialize(pattern, initiator, prologue, s=s, rs=rs, psks=psks)
    if initiator:
        buf = bytearray()
        hs.write_message(read_hex(), buf)
        out("msg", buf)
        payload = bytearray()
        result = hs.read_message(read_hex(), payload)
        out("payload", payload)
    else:
        payload = bytearray()
        hs.read_message(read_hex(), payload)
        out("payload", payload)
        out("rs", hs.rs.data if hs.rs is not None else b"")
        buf = bytearray()
        result = hs.write_message(read_hex(), buf)
        out("msg", buf)
    out("hash", hs.symmetricstate.get_handshake_hash())
    out("k1", result[0]._key)
    out("k2", result[1]._key)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test reads the failure as a line
        sys.stdout.write("error %s\n" % type(e).__name__)
        sys.stdout.flush()
