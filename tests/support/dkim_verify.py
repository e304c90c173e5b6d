#!/usr/bin/python3
"""Verifies the DKIM signatures of messages with two independent verifiers, dkimpy and
OpenDKIM (the filter's test mode, "opendkim -t": opendkim-testmsg of Debian 12 refuses
every message with "dkim_chunk(): Syntax error"), against public keys served by a private
dnsmasq.

Run inside a network and mount namespace of its own (unshare -n -m): it brings up the
loopback, starts dnsmasq on 127.0.0.1:53 with the given TXT records and bind-mounts a
resolv.conf naming it, so both verifiers ask it through the ordinary resolver.

dkim_verify.py RECORDS_FILE MESSAGE...
dkim_verify.py RECORDS_FILE --run COMMAND...   (the command with the name server up; its
                                                output and exit code are passed on)
RECORDS_FILE: one "NAME TEXT" a line (the TXT record's text).
Prints one line per signature: "<file> <index> <d=> <s=> <a=> dkimpy=<ok|fail> opendkim=<ok|fail>"
and, per message, "<file> signatures <n>". Exit 0 when it could run, 2 when it could not.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import dkim


def start_name_server(records, workdir):
    subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=True)
    args = ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
            "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
            "--no-hosts", "--user=root", "--pid-file=" + os.path.join(workdir, "dnsmasq.pid")]
    # Names the records' domains do not hold are answered "no such name", as a real zone does.
    domains = {name.split("._domainkey.", 1)[-1] for name, _ in records}
    args += ["--local=/%s/" % d for d in sorted(domains)]
    for name, text in records:
        pieces = [text[i:i + 255] for i in range(0, len(text), 255)] or [""]
        args.append("--txt-record=" + name + "," + ",".join(pieces))
    server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    resolv = os.path.join(workdir, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
    subprocess.run(["/usr/bin/mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    return server


def signature_fields(message):
    """The header's fields (each with its folding and line ends) and the rest of the
    message from the empty line on."""
    crlf = message.find(b"\r\n\r\n")
    lf = message.find(b"\n\n")
    if crlf >= 0 and (lf < 0 or crlf < lf):
        cut = crlf + 2
    elif lf >= 0:
        cut = lf + 1
    else:
        cut = len(message)
    fields = []
    for line in re.split(rb"(?<=\n)", message[:cut]):
        if not line:
            continue
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += line
        else:
            fields.append(line)
    return fields, message[cut:]


def tags(field):
    value = field.split(b":", 1)[1]
    value = re.sub(rb"\s+", b"", value)
    out = {}
    for item in value.split(b";"):
        if b"=" in item:
            k, v = item.split(b"=", 1)
            out[k.decode()] = v.decode()
    return out


def main():
    records = []
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                name, text = line.split(" ", 1)
                records.append((name, text))
    workdir = tempfile.mkdtemp()
    server = start_name_server(records, workdir)
    conf = os.path.join(workdir, "opendkim.conf")
    with open(conf, "w") as f:
        f.write("Syslog no\nMode v\nNameservers 127.0.0.1\n")
    try:
        time.sleep(0.3)
        if sys.argv[2:3] == ["--run"]:
            return subprocess.run(sys.argv[3:]).returncode
        for path in sys.argv[2:]:
            # As an SMTP hop hands it over: every line ending in CR LF (a bare CR or LF
            # becomes one), the last line too.
            message = re.sub(rb"\r(?!\n)|(?<!\r)\n", b"\r\n", open(path, "rb").read())
            if message and not message.endswith(b"\r\n"):
                message += b"\r\n"
            fields, rest = signature_fields(message)
            sigs = [i for i, fl in enumerate(fields) if fl.lower().startswith(b"dkim-signature:")]
            print("%s signatures %d" % (path, len(sigs)))
            for n, index in enumerate(sigs):
                t = tags(fields[index])
                ok_py = dkim.DKIM(message).verify(idx=n)
                # One signature alone for opendkim-testmsg, which reports the message as a whole.
                single = b"".join(fl for i, fl in enumerate(fields)
                                  if i == index or i not in sigs) + rest
                alone = os.path.join(workdir, "alone.eml")
                with open(alone, "wb") as f:
                    f.write(single)
                run = subprocess.run(["/usr/sbin/opendkim", "-x", conf, "-t", alone],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                ok_od = run.returncode == 0 and b") succeeded" in run.stdout
                print("%s %d %s %s %s dkimpy=%s opendkim=%s%s" % (
                    path, n, t.get("d"), t.get("s"), t.get("a"),
                    "ok" if ok_py else "fail", "ok" if ok_od else "fail",
                    "" if ok_od else " (" + run.stdout.decode(errors="replace").strip() + ")"))
        sys.stdout.flush()
    finally:
        server.terminate()
        server.wait()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, subprocess.CalledProcessError) as e:
        print("cannot run: %s" % e)
        sys.exit(2)
