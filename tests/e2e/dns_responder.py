"""A DNS responder for the tests' namespace: answers A questions for the
names it was given with their addresses, every other question with NXDOMAIN
(UDP, one packet each)."""

import socket
import struct
import threading


class DnsResponder:
    def __init__(self, names, address="127.0.0.1", port=53):
        self.names = {n.lower().rstrip("."): a for n, a in names.items()}
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            answer = self._answer(query)
            if answer:
                self.sock.sendto(answer, peer)

    def _answer(self, query):
        if len(query) < 12:
            return None
        ident, flags, qdcount = struct.unpack_from(">HHH", query)
        if qdcount != 1:
            return None
        labels, i = [], 12
        while i < len(query) and query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += 1 + query[i]
        if i + 5 > len(query):
            return None
        qtype, qclass = struct.unpack_from(">HH", query, i + 1)
        question = query[12:i + 5]
        name = ".".join(labels).lower()
        self.asked.append(name)
        address = self.names.get(name)
        header_flags = 0x8180 | (flags & 0x0100)  # a response; recursion as asked
        if address is None:
            return struct.pack(">HHHHHH", ident, header_flags | 3, 1, 0, 0, 0) + question
        if qtype != 1:
            return struct.pack(">HHHHHH", ident, header_flags, 1, 0, 0, 0) + question
        record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        return struct.pack(">HHHHHH", ident, header_flags, 1, 1, 0, 0) + question + record

    def close(self):
        self.sock.close()
