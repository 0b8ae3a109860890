#!/usr/bin/python3
"""A local fake AWS endpoint for tests.

Serves, on loopback, the Athena JSON 1.1 protocol, the STS query protocol, the EC2 instance
metadata service and a container credentials endpoint. Every signed request is verified with
botocore's SigV4 implementation against the keys of the current script; Athena and STS requests
are validated against botocore's service models. Answers, errors, throttling and delays are
scripted.

Start: fake_aws.py [--port N] [--script FILE]; prints "PORT <n>" on standard output once
listening.

Control interface (plain HTTP on the same port):
  POST /__control/script    replace the script (JSON body, below) and clear the request log
  GET  /__control/requests  the request log as a JSON list
  POST /__control/reset     clear the script and the log

Script:
{
  "credentials": {"AKID": {"secret": "...", "token": "..."}},   # keys accepted for signatures
  "rules": [
    {"match": {"target": "AmazonAthena.GetQueryResults"},       # or "action": "AssumeRole",
                                                                # or "method"/"path" (IMDS etc.)
     "responses": [                                             # used in order, the last repeats
        {"status": 200, "json": {...}},
        {"error": {"code": "ThrottlingException", "message": "slow down", "status": 400}},
        {"delay_ms": 500, "json": {...}},
        {"body": "raw text", "headers": {"X": "y"}},
        {"body_hex": "ff00"},                                   # raw bytes (say, invalid UTF-8)
        {"drop": true},                                         # close without answering
        {"truncate": true, "json": {...}},                      # close halfway through the body
        {"endless": true},                                      # a body that never ends
        {"announce": 1000000, "body": "{}"},                    # a Content-Length above the body
        {"sts_credentials": {"AccessKeyId": "...", "SecretAccessKey": "...",
                             "SessionToken": "...", "Expiration": "2030-01-01T00:00:00Z"}}
     ],
     "require_header": {"Authorization": "token"}}            # optional, else 401
  ],
  "athena": {...}       # the stateful Athena fake (fake_athena.py) for requests no rule matches
}

Log entry: {"method", "path", "headers", "body", "target", "action", "params",
            "signature": "ok" | "anonymous" | "missing" | "mismatch" | "unknown-key" | "bad-token",
            "scope": {"region", "service"}, "validation": [texts], "rule": index or null,
            "time_ms": when it arrived, in milliseconds of a monotonic clock}
"""

import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import botocore.session
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.validate import ParamValidator

import fake_athena

_SESSION = botocore.session.get_session()
_MODELS = {
    "athena": _SESSION.get_service_model("athena"),
    "sts": _SESSION.get_service_model("sts"),
}
_ANONYMOUS_ACTIONS = {"AssumeRoleWithWebIdentity", "AssumeRoleWithSAML"}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.script = {}
        self.cursor = {}
        self.log = []

    def set_script(self, script):
        with self.lock:
            self.script = script or {}
            self.cursor = {}
            self.log = []
        fake_athena.STATE.load(self.script.get("athena"))

    def next_response(self, index):
        with self.lock:
            rule = self.script.get("rules", [])[index]
            responses = rule.get("responses", [])
            if not responses:
                return {"status": 200, "json": {}}
            i = self.cursor.get(index, 0)
            self.cursor[index] = i + 1
            return responses[min(i, len(responses) - 1)]


STATE = State()


def verify_signature(method, path, headers, body):
    """Recomputes the signature with botocore; returns (verdict, scope)."""
    auth = headers.get("Authorization", "")
    if not auth:
        return "missing", {}
    try:
        algo, rest = auth.split(" ", 1)
        parts = dict(p.strip().split("=", 1) for p in rest.split(","))
        akid, day, region, service, term = parts["Credential"].split("/")
        signed = parts["SignedHeaders"].split(";")
        signature = parts["Signature"]
    except (ValueError, KeyError):
        return "mismatch", {}
    scope = {"region": region, "service": service}
    if algo != "AWS4-HMAC-SHA256" or term != "aws4_request":
        return "mismatch", scope
    with STATE.lock:
        keys = STATE.script.get("credentials", {}).get(akid)
    if keys is None:
        return "unknown-key", scope
    token = keys.get("token")
    if (token or None) != (headers.get("X-Amz-Security-Token") or None):
        return "bad-token", scope
    lower = {k.lower(): v for k, v in headers.items()}
    req_headers = {}
    for name in signed:
        if name not in lower:
            return "mismatch", scope
        req_headers[name] = lower[name]
    host = lower.get("host", "")
    request = AWSRequest(method=method, url="http://" + host + path, data=body,
                         headers=req_headers)
    amz_date = lower.get("x-amz-date", "")
    request.context["timestamp"] = amz_date
    signer = SigV4Auth(Credentials(akid, keys["secret"], token), service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if amz_date[:8] != day:
        return "mismatch", scope
    return ("ok" if expected == signature else "mismatch"), scope


def validate(service, operation, params):
    model = _MODELS[service]
    try:
        op = model.operation_model(operation)
    except Exception:  # unknown operation
        return ["unknown operation %s" % operation]
    report = ParamValidator().validate(params, op.input_shape)
    if report.has_errors():
        return [report.generate_report()]
    return []


def query_params_to_input(operation, params):
    """Turns flat query parameters into typed input values for validation."""
    out = {}
    try:
        shape = _MODELS["sts"].operation_model(operation).input_shape
    except Exception:
        return out
    for name, value in params.items():
        if name in ("Action", "Version"):
            continue
        member = shape.members.get(name) if shape else None
        if member is not None and member.type_name in ("integer", "long"):
            try:
                value = int(value)
            except ValueError:
                pass
        out[name] = value
    return out


def find_rule(entry):
    with STATE.lock:
        rules = STATE.script.get("rules", [])
    for i, rule in enumerate(rules):
        m = rule.get("match", {})
        if "target" in m and m["target"] != entry["target"]:
            continue
        if "action" in m and m["action"] != entry["action"]:
            continue
        if "method" in m and m["method"] != entry["method"]:
            continue
        if "path" in m and m["path"] != entry["path"].split("?")[0]:
            continue
        if not m:
            continue
        return i, rule
    return None, None


def sts_credentials_xml(action, c):
    return (
        '<{a}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
        "<{a}Result><Credentials>"
        "<AccessKeyId>{k}</AccessKeyId><SecretAccessKey>{s}</SecretAccessKey>"
        "<SessionToken>{t}</SessionToken><Expiration>{e}</Expiration>"
        "</Credentials><AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/fake/s</Arn>"
        "<AssumedRoleId>AROAFAKE:s</AssumedRoleId></AssumedRoleUser></{a}Result>"
        "<ResponseMetadata><RequestId>fake-request</RequestId></ResponseMetadata>"
        "</{a}Response>"
    ).format(a=action, k=c["AccessKeyId"], s=c["SecretAccessKey"], t=c.get("SessionToken", ""),
             e=c["Expiration"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes: without this the body waits for the client's
    # delayed acknowledgement of the headers (some 40 ms on Linux) on every kept-alive connection.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    def _send(self, status, body, content_type="application/json", headers=None, truncate=False,
              announce=0):
        if isinstance(body, str):
            body = body.encode()
        try:
            if truncate:
                # Headers announce the whole body; half of it comes before the connection closes.
                self.close_connection = True
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                return
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(announce or len(body)))
            if announce:
                self.close_connection = True
            self.send_header("X-Amzn-RequestId", "fake-request-id")
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _send_endless(self):
        # A 200 answer without a length whose body goes on until the client hangs up (at most
        # 1 GiB, so that a client without a limit still ends).
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.end_headers()
            block = b'{"ResultSet": {"Rows": [' + b" " * 65536
            for _ in range(16384):
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self._handle("GET")

    def do_PUT(self):
        self._handle("PUT")

    def do_POST(self):
        self._handle("POST")

    def _handle(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/__control/"):
            return self._control(method, path, body)
        headers = {k: v for k, v in self.headers.items()}
        entry = {"method": method, "path": path, "headers": headers,
                 "body": body.decode("utf-8", "replace"), "target": "", "action": "",
                 "params": None, "signature": "", "scope": {}, "validation": [], "rule": None,
                 "time_ms": time.monotonic() * 1000}
        target = self.headers.get("X-Amz-Target", "")
        ctype = self.headers.get("Content-Type", "")
        protocol = None
        if target:
            protocol = "json"
            entry["target"] = target
        elif method == "POST" and ctype.startswith("application/x-www-form-urlencoded"):
            protocol = "query"
            params = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
            entry["params"] = params
            entry["action"] = params.get("Action", "")
        if protocol:
            anonymous = protocol == "query" and entry["action"] in _ANONYMOUS_ACTIONS
            if anonymous and "Authorization" not in self.headers:
                entry["signature"] = "anonymous"
            else:
                entry["signature"], entry["scope"] = verify_signature(method, path, headers, body)
            if protocol == "json":
                operation = target.split(".", 1)[-1]
                try:
                    params = json.loads(body or b"{}")
                    entry["params"] = params
                    entry["validation"] = validate("athena", operation, params)
                except ValueError as e:
                    entry["validation"] = ["body is not JSON: %s" % e]
            else:
                entry["validation"] = validate(
                    "sts", entry["action"], query_params_to_input(entry["action"], entry["params"]))
        index, rule = find_rule(entry)
        entry["rule"] = index
        with STATE.lock:
            STATE.log.append(entry)
        if protocol and entry["signature"] not in ("ok", "anonymous"):
            return self._error(protocol, 403, "InvalidSignatureException" if protocol == "json"
                               else "SignatureDoesNotMatch",
                               "signature check failed: %s" % entry["signature"])
        if protocol and entry["validation"]:
            return self._error(protocol, 400, "ValidationException",
                               "; ".join(entry["validation"]))
        if rule is None:
            # Athena requests that no rule matches go to the stateful fake when it is scripted.
            resp = None
            if protocol == "json":
                resp = fake_athena.STATE.handle(target.split(".", 1)[-1], entry["params"])
            if resp is None:
                if protocol:
                    return self._error(protocol, 400, "NotScriptedException",
                                       "no scripted answer for %s" % (target or entry["action"]))
                return self._send(404, "not found", "text/plain")
        else:
            required = rule.get("require_header", {})
            for k, v in required.items():
                if self.headers.get(k) != v:
                    return self._send(401, "unauthorized", "text/plain")
            resp = STATE.next_response(index)
        if resp.get("delay_ms"):
            time.sleep(resp["delay_ms"] / 1000.0)
        if resp.get("endless"):
            return self._send_endless()
        if resp.get("drop"):
            # A dropped connection: closed without an answer.
            self.close_connection = True
            return
        if "error" in resp:
            err = resp["error"]
            return self._error(protocol or "json", err.get("status", 400), err.get("code", ""),
                               err.get("message", ""), err.get("header_type", False))
        status = resp.get("status", 200)
        if "sts_credentials" in resp:
            return self._send(status, sts_credentials_xml(entry["action"] or "AssumeRole",
                                                          resp["sts_credentials"]),
                              "text/xml", resp.get("headers"))
        if "json" in resp:
            ct = "application/x-amz-json-1.1" if protocol == "json" else "application/json"
            return self._send(status, json.dumps(resp["json"]), ct, resp.get("headers"),
                              resp.get("truncate", False))
        if "body_hex" in resp:
            return self._send(status, bytes.fromhex(resp["body_hex"]),
                              "application/x-amz-json-1.1")
        return self._send(status, resp.get("body", ""), resp.get("content_type", "text/plain"),
                          resp.get("headers"), announce=resp.get("announce", 0))

    def _error(self, protocol, status, code, message, header_type=False):
        if protocol == "query":
            body = ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code>"
                    "<Message>%s</Message></Error><RequestId>fake-request-id</RequestId>"
                    "</ErrorResponse>") % (code, message)
            return self._send(status, body, "text/xml")
        if header_type:
            return self._send(status, json.dumps({"message": message}),
                              "application/x-amz-json-1.1",
                              {"x-amzn-ErrorType": code + ":http://internal.amazon.com/"})
        return self._send(status, json.dumps({"__type": "com.amazonaws.athena#" + code,
                                              "Message": message}),
                          "application/x-amz-json-1.1")

    def _control(self, method, path, body):
        if path == "/__control/script" and method == "POST":
            try:
                STATE.set_script(json.loads(body or b"{}"))
            except ValueError as e:
                return self._send(400, json.dumps({"error": str(e)}))
            return self._send(200, "{}")
        if path == "/__control/requests":
            with STATE.lock:
                return self._send(200, json.dumps(STATE.log))
        if path == "/__control/reset":
            STATE.set_script({})
            return self._send(200, "{}")
        return self._send(404, "{}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script")
    args = ap.parse_args()
    if args.script:
        with open(args.script) as f:
            STATE.set_script(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
