import http.server
import json
import os
import socket
import sys
import threading
import unittest
from unittest import mock

import vesparol
from vesparol import Client, VesparolError, current_task


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append(
            {"method": self.command, "path": self.path, "headers": dict(self.headers), "body": body}
        )
        status, headers, payload = self.server.replies.pop(0) if self.server.replies else (200, {}, b"")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PATCH = do_DELETE = _answer


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.server = http.server.HTTPServer(("127.0.0.1", 0), _Handler)
        self.server.seen = []
        self.server.replies = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:{}".format(self.server.server_address[1])
        self.client = Client(url="  " + self.base + "/ ", token=" tok-1 \n", timeout=5)

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def reply(self, status=200, payload=None, headers=None):
        raw = payload if isinstance(payload, bytes) else json.dumps(payload).encode() if payload is not None else b""
        self.server.replies.append((status, headers or {}, raw))

    def test_headers_name_the_package_and_the_interpreter(self):
        self.reply(payload={"ok": True})
        self.assertEqual(self.client.get("/boards", archived="no", q="a b"), {"ok": True})
        seen = self.server.seen[0]
        self.assertEqual(seen["method"], "GET")
        self.assertEqual(seen["path"], "/v1/boards?archived=no&q=a+b")
        headers = seen["headers"]
        self.assertEqual(headers["Authorization"], "Bearer tok-1")
        self.assertEqual(headers["Accept"], "application/json")
        self.assertEqual(
            headers["User-Agent"], "vesparol-python/0.1.0 Python/{}.{}".format(*sys.version_info[:2])
        )
        self.assertEqual(vesparol.__version__, "0.1.0")
        self.assertNotIn("Content-Type", headers)
        self.assertEqual(seen["body"], b"")

    def test_task_comment_and_update(self):
        self.reply(payload={"card": {"id": "c1", "key": "SH/10 x"}})
        self.reply(payload={"comment": {"id": "m1"}})
        self.reply(payload={"id": "c1", "title": "New"})
        self.reply(payload=[1, 2])
        self.reply()
        self.assertEqual(self.client.task("SH/10 x"), {"id": "c1", "key": "SH/10 x"})
        self.assertEqual(self.client.comment("c1", "Rendered"), {"id": "m1"})
        self.assertEqual(self.client.update_task("c1", title="New"), {"id": "c1", "title": "New"})
        self.assertEqual(self.client.post("echo"), [1, 2])
        self.assertIsNone(self.client.delete("comments/m1"))
        seen = [(s["method"], s["path"], s["body"]) for s in self.server.seen]
        self.assertEqual(
            [(method, path) for method, path, _ in seen],
            [
                ("GET", "/v1/cards/SH%2F10%20x"),
                ("POST", "/v1/comments/"),
                ("PATCH", "/v1/cards/c1"),
                ("POST", "/v1/echo"),
                ("DELETE", "/v1/comments/m1"),
            ],
        )
        self.assertEqual(json.loads(seen[1][2].decode()), {"card": "c1", "message": "Rendered"})
        self.assertEqual(json.loads(seen[2][2].decode()), {"title": "New"})
        self.assertEqual(seen[3][2], b"{}")
        self.assertEqual(seen[4][2], b"")
        self.assertEqual(self.server.seen[1]["headers"]["Content-Type"], "application/json")

    def test_error_answers(self):
        cases = [
            (404, {"detail": "Not found"}, "Not found"),
            (422, {"detail": [{"msg": "title is empty"}, "and more"]}, "title is empty; and more"),
            (400, {"detail": "", "error": "Bad board", "message": "ignored"}, "Bad board"),
            (409, {"message": "Taken"}, "Taken"),
            (403, {"other": 1}, "The API answered 403"),
            (500, b"<html>oops</html>", "The API answered 500"),
            (502, b"", "The API answered 502"),
        ]
        for status, payload, message in cases:
            with self.subTest(status=status):
                self.reply(status, payload)
                with self.assertRaises(VesparolError) as caught:
                    self.client.get("cards/x")
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(str(caught.exception), message)

    def test_redirects_are_not_followed(self):
        self.reply(302, b"", {"Location": self.base + "/elsewhere"})
        with self.assertRaises(VesparolError) as caught:
            self.client.get("cards/x")
        self.assertEqual(caught.exception.status, 302)
        self.assertEqual([s["path"] for s in self.server.seen], ["/v1/cards/x"])

    def test_unreachable(self):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        client = Client(url="http://127.0.0.1:{}".format(port), token="t", timeout=5)
        with self.assertRaises(VesparolError) as caught:
            client.get("cards/x")
        self.assertEqual(caught.exception.status, 0)
        prefix = "Could not reach http://127.0.0.1:{}: ".format(port)
        self.assertTrue(caught.exception.message.startswith(prefix), caught.exception.message)

    def test_address_and_token_from_the_environment(self):
        env = {"VESPAROL_URL": self.base + "/", "VESPAROL_API_TOKEN": "from-env"}
        with mock.patch.dict(os.environ, env):
            client = Client()
        self.assertEqual((client.url, client.token, client.timeout), (self.base, "from-env", 30))
        with mock.patch.dict(os.environ, {}, clear=True):
            with self.assertRaises(VesparolError) as no_url:
                Client(token="t")
            with self.assertRaises(VesparolError) as no_token:
                Client(url="http://x")
        self.assertEqual(
            (no_url.exception.status, str(no_url.exception)),
            (0, "No Vesparol address: pass url= or set VESPAROL_URL"),
        )
        self.assertEqual(
            (no_token.exception.status, str(no_token.exception)),
            (0, "No API token: pass token= or set VESPAROL_API_TOKEN"),
        )


class CurrentTaskTest(unittest.TestCase):
    def test_from_the_environment(self):
        with mock.patch.dict(os.environ, {"VESPAROL_TASK_ID": "t1", "VESPAROL_TASK_KEY": "SH-1"}, clear=True):
            self.assertEqual(
                current_task(), {"id": "t1", "key": "SH-1", "title": "", "board_id": "", "board_name": ""}
            )
        with mock.patch.dict(os.environ, {"VESPAROL_TASK_ID": "", "VESPAROL_TASK_KEY": "SH-1"}, clear=True):
            self.assertIsNone(current_task())

    def test_public_names(self):
        self.assertEqual(vesparol.__all__, ["action", "current_task", "Client", "Run", "ActionError", "VesparolError"])


if __name__ == "__main__":
    unittest.main()
