#!/usr/bin/python3
"""Debian's dnspython as an independent DNS codec for the mDNS tests.

read:  a message as hex on stdin; prints its header, questions and records one per line, the
       record data decoded as class IN (mDNS sets the class's top bit, which dnspython does not
       know) in dnspython's text form.
build: prints as hex a compressed response that announces the instances a (port 4001, host
       ha.local, 10.0.0.41) and b (port 4002, host hb.local, 10.0.0.42): two PTR answers, the SRV,
       TXT and A records among the additionals, as a responder answers a query.
"""
import sys

try:
    import dns.message
    import dns.rdata
    import dns.rdataclass
    import dns.rrset
except ImportError:
    sys.exit(77)  # the caller skips


def read():
    wire = bytes.fromhex(sys.stdin.read().strip())
    msg = dns.message.from_wire(wire)
    print("header", msg.id, msg.flags, len(msg.question), len(msg.answer), len(msg.authority),
          len(msg.additional))
    for q in msg.question:
        print("question", q.name.to_text(), int(q.rdtype), int(q.rdclass))
    for section, rrsets in (("answer", msg.answer), ("additional", msg.additional)):
        for rrset in rrsets:
            for rd in rrset:
                if hasattr(rd, "data"):  # generic: a type dnspython knows only in class IN
                    rd = dns.rdata.from_wire(dns.rdataclass.IN, rrset.rdtype, rd.data, 0,
                                             len(rd.data))
                print(section, rrset.name.to_text(), int(rrset.rdclass), int(rrset.rdtype),
                      rrset.ttl, rd.to_text())


def build():
    msg = dns.message.Message(id=0)
    msg.flags = 0x8400
    for n, port, ip in (("a", 4001, "10.0.0.41"), ("b", 4002, "10.0.0.42")):
        inst = n + "._libvell._tcp.local."
        host = "h" + n + ".local."
        msg.answer.append(dns.rrset.from_text("_libvell._tcp.local.", 120, "IN", "PTR", inst))
        msg.additional.append(dns.rrset.from_text(inst, 120, "IN", "SRV", "0 0 %d %s" % (port, host)))
        msg.additional.append(dns.rrset.from_text(inst, 120, "IN", "TXT", '"k=%s"' % n))
        msg.additional.append(dns.rrset.from_text(host, 120, "IN", "A", ip))
    print(msg.to_wire().hex())


{"read": read, "build": build}[sys.argv[1]]()
