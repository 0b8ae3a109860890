#!/usr/bin/python3
"""Independent peer for the AWS layer's tests: botocore computes what our code must match.

stdin: {"sign": [requests], "endpoints": [cases]}; stdout: {"sign": [Authorization headers],
"endpoints": [URLs]}.
A request (service "s3": signed as S3 signs): method, url (without query), params (list of [key, value] or null), raw_query (the
query our code was given; used when params is null), headers, body, region, service, akid,
secret, token, amz_date.
An endpoint case: service, region, fips.
"""
import json
import os
import sys

os.environ["AWS_STS_REGIONAL_ENDPOINTS"] = "regional"

import botocore.session
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def sign(r):
    url = r["url"]
    params = r.get("params")
    if params is None and r.get("raw_query"):
        url = url + "?" + r["raw_query"]
    req = AWSRequest(method=r["method"], url=url, headers=dict(r["headers"]),
                     data=r["body"].encode(), params=params or {})
    if params:
        req.params = [tuple(p) for p in params]
    req.context["timestamp"] = r["amz_date"]
    # S3 signs the path as sent (no normalising, no second escaping).
    kind = S3SigV4Auth if r["service"] == "s3" else SigV4Auth
    auth = kind(Credentials(r["akid"], r["secret"], r.get("token") or None), r["service"],
                r["region"])
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    sig = auth.signature(auth.string_to_sign(req, canonical), req)
    auth._inject_signature_to_request(req, sig)
    return req.headers["Authorization"]


def endpoint(c):
    s = botocore.session.get_session()
    client = s.create_client(c["service"], region_name=c["region"],
                             config=Config(use_fips_endpoint=c["fips"]),
                             aws_access_key_id="a", aws_secret_access_key="b")
    return client.meta.endpoint_url


def main():
    data = json.load(sys.stdin)
    out = {"sign": [sign(r) for r in data.get("sign", [])],
           "endpoints": [endpoint(c) for c in data.get("endpoints", [])]}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
