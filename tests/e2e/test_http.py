"""HTTP on a listener of the world's own: curl and wget, and raw sockets, talk to a login verb
that switches the connection to binary, reads each request with read_http() and answers with a
binary response built from the request map (method, target, a header, the body); and a task
of the world reads that answer back with the response parser."""

import re
import select
import socket
import subprocess
import time

import harness

# Every byte value, so that the body's way in and out is checked for all of them.
ALL_BYTES = bytes(range(256))


def parse_response(data):
    """(status line, headers map with lower-case names, body) of one response at the start of
    data, and the bytes after it."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict((name.lower(), value.strip()) for name, _, value in (h.partition(":") for h in lines[1:]))
    length = int(headers["content-length"])
    return lines[0], headers, rest[:length], rest[length:]


def read_one_answer(sock):
    """Reads from sock until one whole response has come."""
    received = bytearray()

    def whole():
        ready, _, _ = select.select([sock], [], [], harness.POLL)
        if ready:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("closed after %r" % bytes(received))
            received.extend(chunk)
        head, end, rest = bytes(received).partition(b"\r\n\r\n")
        return end and len(rest) >= int(re.search(rb"Content-Length: (\d+)", head).group(1))

    harness.wait_until(whole, "a whole answer")
    return bytes(received)


def echoed(method, uri, probe, body):
    """The body the world answers a well-formed request with."""
    return b"method: %s\nuri: %s\nprobe: %s\nlength: %d\nbody: " % (
        method.encode(), uri.encode(), probe.encode(), len(body)) + body


class HttpWorld(harness.ServerTest):
    """The server on the HTTP world, its listener on http_port; the start-up script runs the
    Vesk of then_at_start afterwards, with %(port)d for that port and %(peer)d for peer_port."""
    fixture = "http.db"
    start_server = False
    then_at_start = ""
    peer_port = None

    def setUp(self):
        self.http_port = harness.free_port()
        self.peer_port = self.peer_port or self.http_port
        super().setUp()
        self.url = "http://127.0.0.1:%d" % self.http_port
        then = self.then_at_start % {"port": self.http_port, "peer": self.peer_port}
        self.server.start(options=("-c", "l = listen(#2, %d); %s return l;" % (self.http_port, then)))
        self.assertIn("> START {1, %d}" % self.http_port, self.server.log())

    def tearDown(self):
        # The server lets go of a closed connection's queue in a later pass of its main loop
        # than the close, and stopping it sooner leaks the queue (test_closing). An answer on
        # a connection kept open shows that such a pass has come.
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=harness.WAIT) as s:
            s.sendall(b"GET /settle HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
            read_one_answer(s)
            self.assertCleanExit()


class Http(HttpWorld):

    def run_client(self, command, stdin=b""):
        done = subprocess.run(command, input=stdin, capture_output=True, timeout=harness.WAIT)
        self.assertEqual(done.returncode, 0, "%s\nstderr: %s\n%s" % (command, done.stderr, self.server.tail()))
        return done

    def curl(self, *arguments, stdin=b""):
        """curl's whole answer: the response head and the body."""
        return self.run_client(["curl", "-sS", "--include", "--max-time", "5", *arguments], stdin).stdout

    def raw_exchange(self, data):
        """Sends data in one write and reads until the server closes the connection."""
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=harness.WAIT) as s:
            s.sendall(data)
            received = b""
            deadline = time.monotonic() + harness.WAIT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([s], [], [], harness.POLL)
                if ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        return received
                    received += chunk
            self.fail("the server did not close the connection; received %r\n%s" % (received, self.server.tail()))

    def assertEcho(self, answer, body):
        status, headers, text, rest = parse_response(answer)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(text, body)
        self.assertEqual(rest, b"")

    def test_curl_get_and_post(self):
        cases = [
            ("GET", ["-H", "X-Probe: one", self.url + "/a/b?q=1&r=%7E"], "/a/b?q=1&r=%7E", "one", b""),
            ("POST", ["--data-binary", "x=1&y=~2", self.url + "/form"], "/form", "-", b"x=1&y=~2"),
            ("PUT", ["-X", "PUT", "-H", "X-Probe: tilde~x", "--data-binary", "put", self.url + "/"], "/", "tilde~x", b"put"),
        ]
        for method, arguments, uri, probe, body in cases:
            with self.subTest(method=method):
                self.assertEcho(self.curl(*arguments), echoed(method, uri, probe, body))

    def test_a_repeated_header_keeps_its_last_value(self):
        answer = self.curl("-H", "X-Probe: first", "-H", "X-Probe: second", self.url + "/twice")
        self.assertEcho(answer, echoed("GET", "/twice", "second", b""))

    def test_chunked_upload_of_every_byte_value(self):
        body = ALL_BYTES * 64  # 16 kB, more than one chunk
        answer = self.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@-", self.url + "/up", stdin=body)
        self.assertEcho(answer, echoed("POST", "/up", "-", body))

    def test_simultaneous_clients_each_get_their_own_answer(self):
        clients = [subprocess.Popen(["curl", "-sS", "--max-time", "5", "-H", "X-Probe: %d" % i,
                                     "--data-binary", b"body %d" % i * 500, "%s/%d" % (self.url, i)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(12)]
        for i, client in enumerate(clients):
            out, err = client.communicate(timeout=harness.WAIT)
            self.assertEqual((client.returncode, err), (0, b""))
            self.assertEqual(out, echoed("POST", "/%d" % i, str(i), b"body %d" % i * 500))

    def test_wget_get_and_post_on_a_kept_connection(self):
        # wget asks to keep the connection; it closes it itself after the answer, and the
        # verb's next read ends with that.
        cases = [
            (["--header=X-Probe: w"], "GET", "w", b""),
            (["--post-data=a=1"], "POST", "-", b"a=1"),
        ]
        for arguments, method, probe, body in cases:
            with self.subTest(method=method):
                done = self.run_client(["wget", "-q", "-S", "-O", "-", "--timeout=5", "--tries=1", *arguments,
                                        self.url + "/w"])
                self.assertEqual(done.stdout, echoed(method, "/w", probe, body))
                self.assertIn("HTTP/1.1 200 OK", done.stderr.decode())
                self.assertIn("Connection: keep-alive", done.stderr.decode())
                self.server.expect_log('HTTP-END {"raised", E_INVARG}')

    def test_two_pipelined_requests_get_two_answers_in_order(self):
        first = b"GET /first HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nX-Probe: 1\r\n\r\n"
        second = b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Probe: 2\r\n\r\nhello"
        answer = self.raw_exchange(first + second)
        status, headers, text, rest = parse_response(answer)
        self.assertEqual((status, headers["connection"], text), ("HTTP/1.1 200 OK", "keep-alive", echoed("GET", "/first", "1", b"")))
        status, headers, text, rest = parse_response(rest)
        self.assertEqual((status, headers["connection"], text), ("HTTP/1.1 200 OK", "close", echoed("POST", "/second", "2", b"hello")))
        self.assertEqual(rest, b"")

    def test_garbage_is_answered_from_the_error_map(self):
        cases = [
            (b"GARBAGE\r\n\r\n", b"HPE_INVALID_METHOD", b"invalid HTTP method"),
            (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"HPE_INVALID_HEADER_TOKEN", b"invalid character in header"),
            (b"\x00\xff\r\n", b"HPE_INVALID_METHOD", b"invalid HTTP method"),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"HPE_INVALID_CHUNK_SIZE",
             b"invalid character in chunk size header"),
        ]
        for request, name, description in cases:
            with self.subTest(request=request):
                status, _, text, rest = parse_response(self.raw_exchange(request))
                self.assertEqual(status, "HTTP/1.1 400 Bad Request")
                self.assertEqual(text, b"error: %s\ndescription: %s\n" % (name, description))
                self.assertEqual(rest, b"")
                self.server.expect_log("HTTP-ERROR")


def fetching(request):
    """Start-up Vesk: a task connects to peer_port, sends the request and logs the map that
    read_http() makes of the answer."""
    return ('fork (0) c = open_network_connection("127.0.0.1", %%(peer)d); set_connection_option(c, "binary", 1); '
            'notify(c, "%s"); server_log("RESPONSE " + toliteral(read_http("response", c))); endfork' % request)


class ResponseFromTheListener(HttpWorld):
    then_at_start = fetching("GET /self HTTP/1.1~0D~0AX-Probe: me~0D~0A~0D~0A")

    def test_the_world_reads_its_own_answer(self):
        self.server.expect_log(
            '> RESPONSE ["body" -> "method: GET~0Auri: /self~0Aprobe: me~0Alength: 0~0Abody: ", '
            '"headers" -> ["Connection" -> "close", "Content-Length" -> "49", "Content-Type" -> "text/plain"], '
            '"status" -> 200]')


class ResponseToTheEnd(HttpWorld):
    """A peer that answers without a length: the body runs until it closes the connection."""
    then_at_start = fetching("GET / HTTP/1.0~0D~0A~0D~0A")

    def setUp(self):
        self.peer = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(self.peer.close)
        self.peer_port = self.peer.getsockname()[1]
        super().setUp()

    def test_the_body_ends_with_the_connection(self):
        self.peer.settimeout(harness.WAIT)
        connection, _ = self.peer.accept()
        with connection:
            connection.settimeout(harness.WAIT)
            self.assertEqual(connection.recv(1000), b"GET / HTTP/1.0\r\n\r\n")
            connection.sendall(b"HTTP/1.0 404 Not Found\r\nX-A: b\r\n\r\nto the end\x00\xff~")
        self.server.expect_log('> RESPONSE ["body" -> "to the end~00~FF~7E", "headers" -> ["X-A" -> "b"], "status" -> 404]')

if __name__ == "__main__":
    harness.main()
