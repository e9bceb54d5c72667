#!/usr/bin/env python3
"""Writes the seed corpus of the view_request target: the requests of tnmap
view's request tests (tests/tnmap/view_test.py), as a browser sends them, to
the target's token and port (fuzz/view_request.cpp), one request a file, and
a few connections of several requests in a row, and the limits' requests.
Run from anywhere; the files are committed into fuzz/corpus/view_request/
(and the long run's into fuzz/long-corpus/view_request/), named by a hash of
their bytes."""
import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "0123456789abcdef0123456789abcdef"
HOST = "127.0.0.1:8080"
WRONG = "1" + TOKEN[1:]

# The targets of the request tests, under the token but where they test it.
QUESTIONS = [
    "", "index.html", "view.js", "view.css", "d3.min.js", "view.js?x", "api/file",
    "api/values", "api/values?from=2&count=5", "api/values?count=5000", "api/values?from=x",
    "api/cells?value=1&w=2&h=3", "api/cells?value=1&row=2&col=1&rows=1&cols=3", "api/cells?value=2&w=5&h=1&stat=minmax",
    "api/cells?value=4&w=2&h=2&part=abs", "api/cells?value=4&w=2&h=2&part=re", "api/cells?value=4&w=2&h=2&part=im",
    "api/elements?value=1&row=1&col=2&rows=2&cols=2", "api/elements?value=3", "api/elements?value=4&rows=1",
    "api/elements?value=3&rows=1&cols=1&text=2",
    "api/cells?value=0", "api/cells?value=6", "api/cells?value=3", "api/cells?value=5", "api/cells?value=1&row=3",
    "api/cells?value=1&rows=4", "api/cells?value=1&w=0", "api/cells?value=1&w=4096", "api/cells?value=1&part=phase",
    "api/cells?value=1&stat=median", "api/cells", "api/elements?value=1&row=-1",
    "api/elements?value=2&cols=20000&rows=1", "api/alive?page=XYZ", "api/alive", "api/alive?page=ab12",
    "api/closed?page=ab12", "../map.tnv", "..%2fmap.tnv", "map.tnv", "api/../../map.tnv", "api/", "api/nothing",
    "index.html/", "%2e%2e/", "/etc/passwd", "api/file/../values",
]
TARGETS = [f"/{TOKEN}/{q}" for q in QUESTIONS] + [
    "/", "/index.html", "/api/file", f"/{WRONG}/", f"/{WRONG}/api/file", f"/{TOKEN}", f"/{TOKEN[:-1]}/",
    f"/{TOKEN}x/", f"//{TOKEN}/", f"/x{TOKEN}/api/file"]
HOSTS = ["evil.example", "evil.example:8080", "127.0.0.1:8081", "127.0.0.1", "localhost.evil.example:8080",
         "127.0.0.1:8080.evil.example", "", "localhost:8080"]


def request(target, method="GET", host=HOST, version="1.1", more=""):
    head = f"{method} {target} HTTP/{version}\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    return (head + more + "\r\n").encode()


requests = [request(t) for t in TARGETS]
requests += [request(f"/{TOKEN}/api/file", host=h) for h in HOSTS] + [request(f"/{TOKEN}/api/file", host=None)]
requests += [request(f"/{TOKEN}/api/file", method=m) for m in ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"]]
requests += [
    request(f"/{TOKEN}/api/values", version="1.0"),
    request(f"/{TOKEN}/api/file", more="Connection: close\r\n"),
    request(f"/{TOKEN}/api/file", method="POST", more="Content-Length: 3\r\n\r\nabc")[:-2],
    request(f"/{TOKEN}/api/file", method="POST", more="Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"),
    # A page opened and closed on one connection, and questions in a row.
    request(f"/{TOKEN}/api/alive?page=ab12") + request(f"/{TOKEN}/api/alive?page=cd34")
    + request(f"/{TOKEN}/api/closed?page=ab12"),
    request(f"/{TOKEN}/") + request(f"/{TOKEN}/api/file") + request(f"/{TOKEN}/api/values?from=1&count=5")
    + request(f"/{TOKEN}/api/cells?value=1&w=512&h=512") + request(f"/{TOKEN}/api/elements?value=1", method="HEAD"),
    # The limits: one page more than the server keeps (6 KB), a body over
    # its limit, declared and chunked.
    b"".join(request(f"/{TOKEN}/api/alive?page={k:x}") for k in range(65)),
    request(f"/{TOKEN}/api/file", method="POST", more="Content-Length: 5000\r\n"),
    request(f"/{TOKEN}/api/file", method="POST", more="Transfer-Encoding: chunked\r\n\r\n1001\r\n" + "x" * 4097
            + "\r\n0\r\n"),
]
# The long run's (scripts/fuzz.sh --long): a head over the server's 16 KiB,
# longer than the default runs' inputs, after a request it answers.
long_requests = [request(f"/{TOKEN}/api/file") + request(f"/{TOKEN}/api/file", more="Cookie: " + "c" * 17000 + "\r\n")]

for corpus, seeds in [("corpus", requests), ("long-corpus", long_requests)]:
    folder = os.path.join(HERE, corpus, "view_request")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for data in seeds:
        with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
            f.write(data)
