"""A small client of the workspace's HTTP API.

    from vesparol import Client

    client = Client()                      # VESPAROL_URL and VESPAROL_API_TOKEN
    task = client.task("SH-10")
    client.comment(task["id"], "Preview rendered")
    client.update_task(task["id"], title="SH-10 final")

Inside an action, `run.client` is such a client with the asking person's token; it reaches
only the job's board and stops working when the action ends.
"""

import http.client
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

from . import __version__


class VesparolError(Exception):
    """A failed API call: `status` is the HTTP status (0 when no answer came)."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message

    def __str__(self):
        return self.message


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # A redirect would carry the token to wherever it points; the API never redirects.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


_opener = urllib.request.build_opener(_NoRedirects)


def _reason(status, body):
    try:
        data = json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        data = None
    if isinstance(data, dict):
        for key in ("detail", "error", "message"):
            value = data.get(key)
            if not value:
                continue
            if isinstance(value, list):
                return "; ".join(str(item.get("msg", "")) if isinstance(item, dict) else str(item) for item in value)
            return str(value)
    return "The API answered {}".format(status)


def _unwrap(answer, kind):
    if isinstance(answer, dict) and kind in answer:
        return answer[kind]
    return answer


class Client:
    """The workspace's API at `url` (default VESPAROL_URL) with `token` (default VESPAROL_API_TOKEN)."""

    def __init__(self, url=None, token=None, timeout=30):
        if url is None:
            url = os.environ.get("VESPAROL_URL", "")
        if token is None:
            token = os.environ.get("VESPAROL_API_TOKEN", "")
        self.url = (url or "").strip().rstrip("/")
        self.token = (token or "").strip()
        self.timeout = timeout
        if not self.url:
            raise VesparolError(0, "No Vesparol address: pass url= or set VESPAROL_URL")
        if not self.token:
            raise VesparolError(0, "No API token: pass token= or set VESPAROL_API_TOKEN")

    def request(self, method, path, body=None, params=None):
        """One call of `method` on "/v1/" + `path`; answers the decoded JSON, None when empty."""
        address = self.url + "/v1/" + path.lstrip("/")
        if params:
            address += "?" + urllib.parse.urlencode(params)
        headers = {
            "Authorization": "Bearer " + self.token,
            "Accept": "application/json",
            # The standard library's own agent is turned away before the API sees the call.
            "User-Agent": "vesparol-python/{} Python/{}.{}".format(__version__, *sys.version_info[:2]),
        }
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(address, data=data, headers=headers, method=method)
        try:
            with _opener.open(request, timeout=self.timeout) as response:
                raw = response.read()
        except urllib.error.HTTPError as err:
            try:
                body_bytes = err.read()
            except (OSError, ValueError):
                body_bytes = b""
            raise VesparolError(err.code, _reason(err.code, body_bytes)) from None
        except urllib.error.URLError as err:
            raise VesparolError(0, "Could not reach {}: {}".format(self.url, err.reason)) from None
        except (OSError, ValueError, http.client.HTTPException) as err:
            raise VesparolError(0, "Could not reach {}: {}".format(self.url, err)) from None
        if not raw.strip():
            return None
        return json.loads(raw.decode("utf-8"))

    def get(self, path, **params):
        return self.request("GET", path, None, params or None)

    def post(self, path, body=None):
        return self.request("POST", path, body if body is not None else {})

    def patch(self, path, body=None):
        return self.request("PATCH", path, body if body is not None else {})

    def delete(self, path):
        return self.request("DELETE", path)

    def task(self, task):
        """A task by its id or its key ("SH-10")."""
        return _unwrap(self.get("cards/" + urllib.parse.quote(str(task), safe="")), "card")

    def comment(self, task_id, message):
        """Comments on a task as the token's person."""
        return _unwrap(self.post("comments/", {"card": task_id, "message": message}), "comment")

    def update_task(self, task, **fields):
        """Changes a task's fields ("title", "description", ...)."""
        return _unwrap(self.patch("cards/" + urllib.parse.quote(str(task), safe=""), fields), "card")
