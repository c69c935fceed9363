"""A local HTTPS file server for the download tests, answering each request as a plan says.

Usage: range_server.py FOLDER. Makes a test certificate authority (FOLDER/ca.pem) and a server
certificate for 127.0.0.1 with openssl, listens on 127.0.0.1 on a free port and prints the port.

Before every request it reads FOLDER/control.json: {"content": file to serve, "files": {path: file},
"plan": [answer...]}. A request whose path is in "files" gets that file, any other the content. The
first answer of the plan is taken (and written back without it); with an empty plan (or an empty
answer) the requested range is served properly, a request without a Range header with 200 and the
whole file. An answer is an object of one of these forms:
  {"status": N}        that status with a short body
  {"redirect": URL}    302 to URL
  {"full": true}       200 and the whole file
  {"short": N}         206 with only the first N bytes of the range
  {"drop_after": N}    206 announcing the whole range, N bytes, then the connection is closed
  {"stall_after": N}   206 announcing the whole range, N bytes, then nothing until the client leaves
  {"stall_before": true}  no answer at all until the client leaves
  {"endless": true}    200 with no length, the file and then zeros until the client leaves
  {"no_length": true}  200 with the whole file in chunks, without Content-Length
Each request's Range header is appended as a line to FOLDER/requests.log.
"""

import http.server
import json
import os
import re
import select
import ssl
import subprocess
import sys
import time

FOLDER = sys.argv[1]
STALL_LIMIT_S = 60


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], cwd=FOLDER, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Download test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(FOLDER, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def next_answer(request_path):
    path = os.path.join(FOLDER, "control.json")
    with open(path) as f:
        control = json.load(f)
    plan = control.get("plan", [])
    answer = plan.pop(0) if plan else {}
    with open(path, "w") as f:
        json.dump(control, f)
    served = control.get("files", {}).get(request_path.split("?")[0], control["content"])
    with open(served, "rb") as f:
        return answer, f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def wait_for_client_to_leave(self):
        deadline = time.monotonic() + STALL_LIMIT_S
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable:
                break
        self.close_connection = True

    def head(self, status, length, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        answer, content = next_answer(self.path)
        requested = self.headers.get("Range", "")
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write((requested or "GET " + self.path) + "\n")
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", requested)
        first, last = (int(match[1]), min(int(match[2]), len(content) - 1)) if match else (0, len(content) - 1)
        body = content[first:last + 1]
        content_range = [("Content-Range", f"bytes {first}-{last}/{len(content)}")]

        if "redirect" in answer:
            self.head(302, 0, [("Location", answer["redirect"])])
        elif "status" in answer:
            self.head(answer["status"], 2)
            self.wfile.write(b"no")
        elif answer.get("full"):
            self.head(200, len(content))
            self.wfile.write(content)
        elif "short" in answer:
            self.head(206, answer["short"], content_range)
            self.wfile.write(body[:answer["short"]])
        elif "drop_after" in answer:
            self.head(206, len(body), content_range)
            self.wfile.write(body[:answer["drop_after"]])
            self.close_connection = True
        elif "stall_after" in answer:
            self.head(206, len(body), content_range)
            self.wfile.write(body[:answer["stall_after"]])
            self.wfile.flush()
            self.wait_for_client_to_leave()
        elif answer.get("stall_before"):
            self.wait_for_client_to_leave()
        elif answer.get("no_length"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(content), 65536):
                piece = content[start:start + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif not requested:
            self.head(200, len(content))
            self.wfile.write(content)
        elif answer.get("endless"):
            self.head(200, None)
            try:
                self.wfile.write(content)
                zeros = bytes(65536)
                deadline = time.monotonic() + STALL_LIMIT_S
                while time.monotonic() < deadline:
                    self.wfile.write(zeros)
            except OSError:
                pass
            self.close_connection = True
        else:
            self.head(206, len(body), content_range)
            self.wfile.write(body)


def main():
    make_certificates()
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
