#!/usr/bin/python3
"""A local fake AWS endpoint for tests.

Serves, on loopback, the Athena JSON 1.1 protocol, the STS query protocol, S3 GetObject and
HeadObject (REST, path-style), the EC2 instance metadata service and a container credentials
endpoint. Every signed request is verified with botocore's SigV4 implementation against the keys
of the current script (S3 requests with its S3 variant: the path as sent, the payload hash of the
required X-Amz-Content-Sha256 header); Athena and STS requests are validated against botocore's
service models. Answers, errors, throttling and delays are scripted.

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

S3: a GET or HEAD that is neither an Athena call (X-Amz-Target) nor an STS form POST, that no
rule matches and that is not under /latest/ (instance metadata) is S3's GetObject or HeadObject
of /<bucket>/<key> (the key percent-decoded) when the script has an "athena" member, which holds
the objects and buckets (fake_athena.py). Checks in order: an unknown bucket is 404 NoSuchBucket;
a request signed for another region than its bucket's is 301 PermanentRedirect with the header
"x-amz-bucket-region" or 400 AuthorizationHeaderMalformed (athena."region_error"), one signed
for another service than "s3" 400 AuthorizationHeaderMalformed; no X-Amz-Content-Sha256 header
is 400 InvalidRequest; no signature 403 AccessDenied, an unknown key 403 InvalidAccessKeyId,
another bad signature 403 SignatureDoesNotMatch; then athena."faults", then the object (404
NoSuchKey, 416 InvalidRange, 206 for a range, 200). Objects come with Content-Length,
Content-Type "text/csv", ETag (quoted MD5), Last-Modified, Accept-Ranges "bytes",
x-amz-request-id; errors are S3's XML (application/xml; HEAD: no body):
  <?xml version="1.0" encoding="UTF-8"?>
  <Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>
  <Key>k</Key><RequestId>...</RequestId></Error>

Log entry: {"method", "path", "headers", "body", "target", "action", "operation", "params",
            "signature": "ok" | "anonymous" | "missing" | "mismatch" | "unknown-key" | "bad-token",
            "scope": {"region", "service"}, "validation": [texts], "rule": index or null,
            "time_ms": when it arrived, in milliseconds of a monotonic clock}
  "operation" is the Athena operation ("GetQueryResults"), "GetObject" or "HeadObject" for S3,
  "" otherwise. S3 entries also carry "bucket", "key" (decoded) and "range" (the Range header or
  null).
"""

import argparse
import email.utils
import hashlib
import json
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

import botocore.session
from botocore.auth import S3SigV4Auth, SigV4Auth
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


class _S3Verifier(S3SigV4Auth):
    """S3's signature: the path as sent, the payload hash as the request states it."""

    def __init__(self, credentials, service, region, content_sha256):
        super().__init__(credentials, service, region)
        self._content_sha256 = content_sha256

    def payload(self, request):
        return self._content_sha256


def verify_signature(method, path, headers, body, s3=False):
    """Recomputes the signature with botocore (for S3 with its S3 variant); returns
    (verdict, scope)."""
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
    if s3:
        content_sha256 = lower.get("x-amz-content-sha256")
        if content_sha256 is None:
            return "mismatch", scope
        signer = _S3Verifier(Credentials(akid, keys["secret"], token), service, region,
                             content_sha256)
    else:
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
            if self.command != "HEAD":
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

    def do_HEAD(self):
        self._handle("HEAD")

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
                 "operation": "", "params": None, "signature": "", "scope": {}, "validation": [],
                 "rule": None, "time_ms": time.monotonic() * 1000}
        target = self.headers.get("X-Amz-Target", "")
        ctype = self.headers.get("Content-Type", "")
        protocol = None
        if target:
            protocol = "json"
            entry["target"] = target
            entry["operation"] = target.split(".", 1)[-1]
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
        if (protocol is None and rule is None and method in ("GET", "HEAD")
                and not path.startswith("/latest/") and fake_athena.STATE.enabled()):
            return self._s3(method, path, headers, body, entry)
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

    # ---- S3 ----

    def _s3(self, method, path, headers, body, entry):
        operation = "GetObject" if method == "GET" else "HeadObject"
        bucket, _, key = path.split("?", 1)[0][1:].partition("/")
        bucket, key = urllib.parse.unquote(bucket), urllib.parse.unquote(key)
        range_header = self.headers.get("Range")
        entry.update(operation=operation, bucket=bucket, key=key, range=range_header)
        if "Authorization" in self.headers:
            entry["signature"], entry["scope"] = verify_signature(method, path, headers, body,
                                                                  s3=True)
        else:
            entry["signature"] = "missing"
        with STATE.lock:
            STATE.log.append(entry)
        exists, region, region_error = fake_athena.STATE.s3_bucket(bucket)
        if not exists:
            return self._s3_error(fake_athena.s3_error("NoSuchBucket", 404, BucketName=bucket))
        if not key:
            return self._s3_error(fake_athena.s3_error(
                "NotImplemented", 501, "this endpoint serves GetObject and HeadObject only"))
        signed_region = entry["scope"].get("region")
        if region and signed_region and signed_region != region:
            if region_error == "malformed":
                err = fake_athena.s3_error(
                    "AuthorizationHeaderMalformed", 400,
                    "The authorization header is malformed; the region '%s' is wrong; "
                    "expecting '%s'" % (signed_region, region), Region=region)
            else:
                err = fake_athena.s3_error(
                    "PermanentRedirect", 301,
                    "The bucket you are attempting to access must be addressed using the "
                    "specified endpoint. Please send all future requests to this endpoint.",
                    Endpoint="%s.s3.%s.amazonaws.com" % (bucket, region), Bucket=bucket)
                err["s3_error"]["headers"] = {"x-amz-bucket-region": region}
            return self._s3_error(err)
        signed_service = entry["scope"].get("service")
        if signed_service and signed_service != "s3":
            return self._s3_error(fake_athena.s3_error(
                "AuthorizationHeaderMalformed", 400,
                'The authorization header is malformed; incorrect service "%s". This endpoint '
                'belongs to "s3".' % signed_service))
        if "Authorization" in self.headers and "X-Amz-Content-Sha256" not in self.headers:
            return self._s3_error(fake_athena.s3_error(
                "InvalidRequest", 400,
                "Missing required header for this request: x-amz-content-sha256"))
        verdict = entry["signature"]
        if verdict != "ok":
            return self._s3_error({
                "missing": fake_athena.s3_error("AccessDenied", 403),
                "unknown-key": fake_athena.s3_error(
                    "InvalidAccessKeyId", 403,
                    "The AWS Access Key Id you provided does not exist in our records."),
                "bad-token": fake_athena.s3_error(
                    "InvalidToken", 400, "The provided token is malformed or otherwise invalid."),
            }.get(verdict, fake_athena.s3_error(
                "SignatureDoesNotMatch", 403,
                "The request signature we calculated does not match the signature you "
                "provided. Check your key and signing method.")))
        resp = fake_athena.STATE.s3_object(operation, bucket, key, range_header)
        if resp.get("delay_ms"):
            # Only this request's thread waits; the server answers others meanwhile.
            time.sleep(resp["delay_ms"] / 1000.0)
        if resp.get("drop"):
            self.close_connection = True
            return
        if "s3_error" in resp:
            return self._s3_error(resp)
        data = resp["object"]
        out = {"Content-Type": "text/csv",
               "ETag": '"%s"' % hashlib.md5(data).hexdigest(),
               "Last-Modified": email.utils.formatdate(1714567892, usegmt=True),
               "Accept-Ranges": "bytes"}
        status = 200
        if resp.get("range") is not None:
            first, last = resp["range"]
            out["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            data = data[first:last + 1]
            status = 206
        self._send_s3(status, data, out, resp.get("truncate", False))

    def _s3_error(self, resp):
        err = resp["s3_error"]
        rid = uuid.uuid4().hex[:16].upper()
        members = "".join("<%s>%s</%s>" % (k, escape(str(v)), k)
                          for k, v in err.get("members", {}).items())
        body = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>%s</Code>'
                "<Message>%s</Message>%s<RequestId>%s</RequestId></Error>") % (
                    escape(err["code"]), escape(err.get("message", "")), members, rid)
        headers = {"Content-Type": "application/xml"}
        headers.update(err.get("headers", {}))
        self._send_s3(err.get("status", 400), body.encode("utf-8"), headers, request_id=rid)

    def _send_s3(self, status, body, headers, truncate=False, request_id=None):
        """An S3 answer: HEAD gets the headers alone; truncate announces the whole body, sends
        half of it and closes."""
        rid = request_id or uuid.uuid4().hex[:16].upper()
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("x-amz-request-id", rid)
            self.send_header("x-amz-id-2", "fake/" + rid)
            if truncate and self.command != "HEAD":
                self.close_connection = True
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                return
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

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
