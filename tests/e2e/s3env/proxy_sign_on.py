#!/usr/bin/env python3
"""Sign-on helpers for the test proxy (squid's helper protocol on stdin/stdout).

  proxy_sign_on.py basic USERS LOG   Basic: "user password" lines, OK or ERR
  proxy_sign_on.py ntlm USERS LOG    NTLM: sends a challenge with target
                                     information and checks the NTLMv2 answer

USERS is a JSON object {user: password}. Each outcome is appended to LOG as
"<scheme> <user> OK|ERR <why>". NTLMv1 answers are refused.
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import sys


def md4(data):
    """MD4 (RFC 1320): OpenSSL 3 leaves it out, NTLM needs it."""
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rol((a + f(b, c, d) + x[k]) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rol((a + g(b, c, d) + x[k] + 0x5A827999) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rol((a + h(b, c, d) + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, s), b, c
        a, b, c, d = ((a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF,
                      (d + dd) & 0xFFFFFFFF)
    return struct.pack("<4I", a, b, c, d)


DOMAIN, SERVER = "TESTCORP", "PROXY"


def av_pairs():
    pairs = b""
    for kind, text in ((2, DOMAIN), (1, SERVER)):
        value = text.encode("utf-16-le")
        pairs += struct.pack("<HH", kind, len(value)) + value
    return pairs + struct.pack("<HH", 0, 0)


def challenge(nonce):
    target = DOMAIN.encode("utf-16-le")
    info = av_pairs()
    flags = 0x00000001 | 0x00000200 | 0x00010000 | 0x00080000 | 0x00800000 | 0x20000000 | 0x02000000
    head_len = 48 + 8
    msg = b"NTLMSSP\0" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(target), len(target), head_len)
    msg += struct.pack("<I", flags) + nonce + b"\0" * 8
    msg += struct.pack("<HHI", len(info), len(info), head_len + len(target))
    msg += b"\x06\x01\xb1\x1d\0\0\0\x0f"  # a version, as Windows sends
    return msg + target + info


def field(msg, off):
    length, _, start = struct.unpack_from("<HHI", msg, off)
    if start + length > len(msg):
        raise ValueError("a field passes the message's end")
    return msg[start:start + length]


def check_answer(msg, nonce, users):
    if not msg.startswith(b"NTLMSSP\0") or struct.unpack_from("<I", msg, 8)[0] != 3:
        return None, "not an NTLM answer"
    nt = field(msg, 20)
    flags = struct.unpack_from("<I", msg, 60)[0]
    text = (lambda b: b.decode("utf-16-le")) if flags & 1 else (lambda b: b.decode("latin-1"))
    domain, user = text(field(msg, 28)), text(field(msg, 36))
    if len(nt) <= 24:
        return user, "an NTLMv1 answer"
    password = users.get(user)
    if password is None:
        return user, "unknown user"
    key = hmac.new(md4(password.encode("utf-16-le")),
                   (user.upper() + domain).encode("utf-16-le"), hashlib.md5).digest()
    proof = hmac.new(key, nonce + nt[16:], hashlib.md5).digest()
    return user, None if hmac.compare_digest(proof, nt[:16]) else "wrong password"


def main():
    scheme, users_file, log_path = sys.argv[1:4]
    with open(users_file) as f:
        users = json.load(f)
    nonce = None

    def log(line):
        with open(log_path, "a") as f:
            f.write(line + "\n")

    for line in sys.stdin:
        line = line.rstrip("\n")
        if scheme == "basic":
            user, _, password = line.partition(" ")
            ok = users.get(user) == password
            log(f"Basic {user} {'OK' if ok else 'ERR'}")
            print("OK" if ok else "ERR", flush=True)
            continue
        verb, _, blob = line.partition(" ")
        try:
            if verb == "YR":
                nonce = os.urandom(8)
                print("TT " + base64.b64encode(challenge(nonce)).decode(), flush=True)
            elif verb == "KK" and nonce is not None:
                user, why = check_answer(base64.b64decode(blob), nonce, users)
                log(f"NTLM {user} {'OK' if why is None else 'ERR ' + why}")
                print(f"OK user={user}" if why is None else f"NA {why}", flush=True)
            else:
                print("BH unexpected " + verb, flush=True)
        except (ValueError, struct.error, UnicodeDecodeError) as e:
            log(f"NTLM ? ERR {e}")
            print("BH " + str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
