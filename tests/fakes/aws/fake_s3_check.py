"""The fake AWS endpoint's S3 side driven by the real AWS SDK (Debian's python3-boto3): query
results written as CSV objects at the queries' output locations, ranges, errors and faults.

usage: /usr/bin/python3 fake_s3_check.py
"""

import csv
import hashlib
import io
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.credentials
from botocore.config import Config
from botocore.exceptions import ClientError

HERE = os.path.dirname(os.path.abspath(__file__))
KEY, SECRET = "AKIDFAKES3", "fake-s3-secret"

COLUMNS = ["id", "note", "extra"]
# Missing values, empty texts, quotes, commas, line breaks and multi-byte text.
ROWS = [["1", None, ""],
        ['say "hi"', "a,b", "line1\nline2"],
        ["\u00fcn\u00efc\u00f6d\u00e9 \u20ac \U0001f600", "x", None],
        ["", "\r\n", '"']]
# The same result written out by hand, byte for byte.
CSV = ('"id","note","extra"\n'
       '"1",,""\n'
       '"say ""hi""","a,b","line1\nline2"\n'
       '"\u00fcn\u00efc\u00f6d\u00e9 \u20ac \U0001f600","x",\n'
       '"","\r\n",""""\n').encode("utf-8")


def cell(v):
    return {} if v is None else {"VarCharValue": v}


SCRIPT = {
    "credentials": {KEY: {"secret": SECRET}},
    "athena": {
        "queries": [
            {"sql": "SELECT tricky", "columns": [{"Name": n} for n in COLUMNS], "rows": ROWS},
            {"sql": "SELECT paged", "pages": [
                {"ResultSet": {"Rows": [{"Data": [cell("n")]}, {"Data": [cell("1")]}],
                               "ResultSetMetadata": {"ColumnInfo": [{"Name": "n"}]}}},
                {"ResultSet": {"Rows": [{"Data": [cell("2")]}, {"Data": [cell(None)]}],
                               "ResultSetMetadata": {"ColumnInfo": [{"Name": "n"}]}}}]},
            {"sql": "SELECT slow", "states": ["RUNNING"], "columns": [{"Name": "a"}],
             "rows": [["1"]]},
            {"sql": "SHOW TABLES", "statement_type": "UTILITY", "columns": [{"Name": "t"}],
             "rows": [["x"]]},
            {"sql": "SELECT managed", "output_location": None, "columns": [{"Name": "a"}],
             "rows": [["1"]]},
            {"sql": "SELECT mangled", "columns": [{"Name": "a"}], "rows": [["1"]],
             "object": "<html>not CSV"},
            {"sql": "SELECT elsewhere", "output_location": "s3://other-results/dir",
             "columns": [{"Name": "a"}], "rows": [["1"]]},
        ],
        "objects": {
            "s3://fake-results/raw/bad.csv": {"body_hex": "22ff0022"},
            "s3://fake-results/dir/a b+\u00fc=%.csv": '"a"\n"1"\n',
        },
    },
}


class Fake:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_aws.py")],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("fake AWS did not start: %r" % line)
        self.url = "http://127.0.0.1:" + line.split()[1]

    def control(self, path, body=None):
        req = urllib.request.Request(self.url + path, method="POST" if body is not None else "GET",
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def script(self, **athena):
        s = json.loads(json.dumps(SCRIPT))
        s["athena"].update(athena)
        self.control("/__control/script", s)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def raw_get(url, region="us-east-1", service="s3", secret=SECRET, sign=botocore.auth.S3SigV4Auth,
            headers=None):
    """A GET signed by botocore outside the S3 client (which would follow redirects): returns
    (status, headers, body)."""
    req = botocore.awsrequest.AWSRequest(method="GET", url=url, headers=headers or {})
    if sign:
        sign(botocore.credentials.Credentials(KEY, secret), service, region).add_auth(req)
    prepared = urllib.request.Request(url, headers=dict(req.headers.items()))
    try:
        with urllib.request.urlopen(prepared) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def xml_error(body):
    root = ET.fromstring(body)
    return {child.tag: child.text for child in root}


class FakeS3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        kw = dict(endpoint_url=cls.fake.url, region_name="us-east-1", aws_access_key_id=KEY,
                  aws_secret_access_key=SECRET)
        cls.athena = boto3.client("athena", config=Config(retries={"total_max_attempts": 1}),
                                  **kw)
        cls.s3 = boto3.client("s3", config=Config(
            signature_version="s3v4", s3={"addressing_style": "path"},
            retries={"total_max_attempts": 1}), **kw)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.script()

    def run_query(self, sql):
        qid = self.athena.start_query_execution(QueryString=sql)["QueryExecutionId"]
        qe = self.athena.get_query_execution(QueryExecutionId=qid)["QueryExecution"]
        return qid, qe

    def log(self, operation):
        return [e for e in self.fake.control("/__control/requests")
                if e["operation"] == operation]

    def assertS3Error(self, call, code, status):
        with self.assertRaises(ClientError) as cm:
            call()
        self.assertEqual(cm.exception.response["Error"]["Code"], code)
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], status)
        return cm.exception.response

    def test_result_object_is_the_csv_of_the_rows(self):
        qid, qe = self.run_query("SELECT tricky")
        location = "s3://fake-results/%s.csv" % qid
        self.assertEqual(qe["ResultConfiguration"]["OutputLocation"], location)
        batch = self.athena.batch_get_query_execution(QueryExecutionIds=[qid])
        self.assertEqual(batch["QueryExecutions"][0]["ResultConfiguration"]["OutputLocation"],
                         location)

        got = self.s3.get_object(Bucket="fake-results", Key=qid + ".csv")
        body = got["Body"].read()
        self.assertEqual(body, CSV)
        self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 200)
        self.assertEqual(got["ContentType"], "text/csv")
        self.assertEqual(got["ContentLength"], len(CSV))
        self.assertEqual(got["ETag"], '"%s"' % hashlib.md5(CSV).hexdigest())
        self.assertEqual(got["AcceptRanges"], "bytes")
        self.assertTrue(got["ResponseMetadata"]["HTTPHeaders"]["x-amz-request-id"])
        # Python's CSV reader sees the same values; NULL and "" differ only in the raw bytes.
        records = list(csv.reader(io.StringIO(body.decode("utf-8"), newline="")))
        self.assertEqual(records, [COLUMNS] + [[v or "" for v in r] for r in ROWS])
        self.assertTrue(body.split(b"\n")[1].endswith(b',,""'))

        head = self.s3.head_object(Bucket="fake-results", Key=qid + ".csv")
        self.assertEqual(head["ContentLength"], len(CSV))
        self.assertEqual(head["ETag"], got["ETag"])

        # GetQueryResults is unchanged: the header row, then the rows.
        rows = self.athena.get_query_results(QueryExecutionId=qid)["ResultSet"]["Rows"]
        self.assertEqual([[d.get("VarCharValue") for d in r["Data"]] for r in rows],
                         [COLUMNS] + ROWS)

        entries = self.log("GetObject")
        self.assertEqual(len(entries), 1)
        e = entries[0]
        self.assertEqual((e["bucket"], e["key"], e["range"], e["signature"]),
                         ("fake-results", qid + ".csv", None, "ok"))
        self.assertEqual(e["scope"], {"region": "us-east-1", "service": "s3"})
        self.assertEqual(len(self.log("HeadObject")), 1)

    def test_ranges(self):
        qid, _ = self.run_query("SELECT tricky")
        key, total = qid + ".csv", len(CSV)
        cases = [("bytes=0-9", 0, 9), ("bytes=10-", 10, total - 1), ("bytes=-5", total - 5,
                                                                    total - 1),
                 ("bytes=20-100000", 20, total - 1), ("bytes=-100000", 0, total - 1),
                 ("bytes=7-7", 7, 7)]
        for header, first, last in cases:
            with self.subTest(header):
                got = self.s3.get_object(Bucket="fake-results", Key=key, Range=header)
                self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 206)
                self.assertEqual(got["ContentRange"], "bytes %d-%d/%d" % (first, last, total))
                self.assertEqual(got["ContentLength"], last - first + 1)
                self.assertEqual(got["Body"].read(), CSV[first:last + 1])
        # Ranges in turn give the whole object back.
        parts = [self.s3.get_object(Bucket="fake-results", Key=key,
                                    Range="bytes=%d-%d" % (i, i + 16))["Body"].read()
                 for i in range(0, total, 17)]
        self.assertEqual(b"".join(parts), CSV)
        for header in ("bytes=%d-" % total, "bytes=-0"):
            with self.subTest(header):
                resp = self.assertS3Error(
                    lambda: self.s3.get_object(Bucket="fake-results", Key=key, Range=header),
                    "InvalidRange", 416)
                self.assertEqual(resp["ResponseMetadata"]["HTTPHeaders"]["content-range"],
                                 "bytes */%d" % total)
        # Forms S3 ignores: the whole object.
        for header in ("bytes=5-2", "bytes=0-1,4-5", "lines=1-2"):
            with self.subTest(header):
                got = self.s3.get_object(Bucket="fake-results", Key=key, Range=header)
                self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 200)
                self.assertEqual(got["Body"].read(), CSV)
        self.assertEqual(self.log("GetObject")[0]["range"], "bytes=0-9")

    def test_pages_and_scripted_objects(self):
        qid, _ = self.run_query("SELECT paged")
        body = self.s3.get_object(Bucket="fake-results", Key=qid + ".csv")["Body"].read()
        self.assertEqual(body, b'"n"\n"1"\n"2"\n\n')
        got = self.s3.get_object(Bucket="fake-results", Key="raw/bad.csv")["Body"].read()
        self.assertEqual(got, bytes.fromhex("22ff0022"))
        # The key is sent percent-encoded and signed as sent.
        got = self.s3.get_object(Bucket="fake-results", Key="dir/a b+\u00fc=%.csv")
        self.assertEqual(got["Body"].read(), b'"a"\n"1"\n')
        self.assertEqual(self.log("GetObject")[-1]["key"], "dir/a b+\u00fc=%.csv")
        qid, _ = self.run_query("SELECT mangled")
        got = self.s3.get_object(Bucket="fake-results", Key=qid + ".csv")
        self.assertEqual(got["Body"].read(), b"<html>not CSV")
        # A location of the query's own.
        qid, qe = self.run_query("SELECT elsewhere")
        self.assertEqual(qe["ResultConfiguration"]["OutputLocation"],
                         "s3://other-results/dir/%s.csv" % qid)
        got = self.s3.get_object(Bucket="other-results", Key="dir/%s.csv" % qid)
        self.assertEqual(got["Body"].read(), b'"a"\n"1"\n')
        # The request's location when the plan has none.
        qid = self.athena.start_query_execution(
            QueryString="SELECT tricky",
            ResultConfiguration={"OutputLocation": "s3://asked/out/"})["QueryExecutionId"]
        self.assertEqual(self.s3.get_object(Bucket="asked", Key="out/%s.csv" % qid)["Body"]
                         .read(), CSV)

    def test_missing_objects_and_buckets(self):
        running, qe = self.run_query("SELECT slow")
        self.assertEqual(qe["Status"]["State"], "RUNNING")
        utility, _ = self.run_query("SHOW TABLES")
        for key in (running + ".csv", utility + ".csv", "nothing.csv"):
            with self.subTest(key):
                resp = self.assertS3Error(
                    lambda: self.s3.get_object(Bucket="fake-results", Key=key), "NoSuchKey", 404)
                self.assertEqual(resp["Error"]["Message"], "The specified key does not exist.")
                self.assertEqual(resp["Error"]["Key"], key)
                self.assertS3Error(lambda: self.s3.head_object(Bucket="fake-results", Key=key),
                                   "404", 404)
        resp = self.assertS3Error(lambda: self.s3.get_object(Bucket="elsewhere", Key="x.csv"),
                                  "NoSuchBucket", 404)
        self.assertEqual(resp["Error"]["BucketName"], "elsewhere")
        status, headers, body = raw_get(self.fake.url + "/fake-results/nothing.csv")
        self.assertEqual(headers["Content-Type"], "application/xml")
        self.assertTrue(body.startswith(b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>'))
        qid, qe = self.run_query("SELECT managed")
        self.assertNotIn("ResultConfiguration", qe)

    def test_signatures(self):
        qid, _ = self.run_query("SELECT tricky")
        url = "%s/fake-results/%s.csv" % (self.fake.url, qid)
        self.assertEqual(raw_get(url)[0], 200)
        cases = [("wrong secret", dict(secret="nope"), 403, "SignatureDoesNotMatch"),
                 ("unsigned", dict(sign=None), 403, "AccessDenied"),
                 ("no payload hash", dict(sign=botocore.auth.SigV4Auth), 400, "InvalidRequest"),
                 ("other service", dict(service="athena"), 400,
                  "AuthorizationHeaderMalformed")]
        for name, kw, status, code in cases:
            with self.subTest(name):
                got_status, _, body = raw_get(url, **kw)
                self.assertEqual((got_status, xml_error(body)["Code"]), (status, code))
        # A hand-written UNSIGNED-PAYLOAD hash is signed as sent.
        status, _, _ = raw_get(url, headers={"X-Amz-Content-SHA256": "UNSIGNED-PAYLOAD"},
                               sign=botocore.auth.SigV4Auth)
        self.assertEqual(status, 200)
        self.assertEqual([e["signature"] for e in self.log("GetObject")],
                         ["ok", "mismatch", "missing", "mismatch", "ok", "ok"])

    def test_bucket_regions(self):
        for mode in ("redirect", "malformed"):
            with self.subTest(mode):
                self.fake.script(bucket_regions={"fake-results": "eu-west-1"}, region_error=mode)
                qid, _ = self.run_query("SELECT tricky")
                url = "%s/fake-results/%s.csv" % (self.fake.url, qid)
                self.assertEqual(raw_get(url, region="eu-west-1")[0], 200)
                status, headers, body = raw_get(url, region="us-east-1")
                err = xml_error(body)
                if mode == "redirect":
                    self.assertEqual((status, err["Code"]), (301, "PermanentRedirect"))
                    self.assertEqual(headers["x-amz-bucket-region"], "eu-west-1")
                else:
                    self.assertEqual((status, err["Code"]), (400, "AuthorizationHeaderMalformed"))
                    self.assertEqual(err["Region"], "eu-west-1")
                    self.assertEqual(err["Message"], "The authorization header is malformed; the "
                                     "region 'us-east-1' is wrong; expecting 'eu-west-1'")

    def test_faults(self):
        self.fake.script(faults=[
            {"target": "GetObject", "sql_re": "tricky", "calls": [1],
             "error": {"code": "AccessDenied", "message": "Access Denied", "status": 403}},
            {"target": "GetObject", "range_start": 10, "times": 1,
             "error": {"code": "KMS.DisabledException", "status": 400}},
            {"target": "HeadObject", "calls": [1], "error": {"code": "NoSuchKey", "status": 404}},
        ])
        qid, _ = self.run_query("SELECT tricky")
        key = qid + ".csv"
        resp = self.assertS3Error(lambda: self.s3.get_object(Bucket="fake-results", Key=key),
                                  "AccessDenied", 403)
        self.assertEqual(resp["Error"]["Message"], "Access Denied")
        self.assertEqual(self.s3.get_object(Bucket="fake-results", Key=key,
                                            Range="bytes=0-9")["Body"].read(), CSV[:10])
        self.assertS3Error(lambda: self.s3.get_object(Bucket="fake-results", Key=key,
                                                      Range="bytes=10-"),
                           "KMS.DisabledException", 400)
        self.assertEqual(self.s3.get_object(Bucket="fake-results", Key=key,
                                            Range="bytes=10-")["Body"].read(), CSV[10:])
        self.assertS3Error(lambda: self.s3.head_object(Bucket="fake-results", Key=key), "404",
                           404)
        self.assertEqual(self.s3.head_object(Bucket="fake-results", Key=key)["ContentLength"],
                         len(CSV))

    def test_delay_holds_only_its_own_request(self):
        self.fake.script(faults=[{"target": "GetObject", "range_start": 0, "delay_ms": 3000}])
        qid, _ = self.run_query("SELECT tricky")
        key = qid + ".csv"
        slow = {}

        def read_slowly():
            slow["body"] = self.s3.get_object(Bucket="fake-results", Key=key,
                                              Range="bytes=0-9")["Body"].read()

        t = threading.Thread(target=read_slowly)
        t.start()
        time.sleep(0.2)
        fast = self.s3.get_object(Bucket="fake-results", Key=key, Range="bytes=10-")
        self.assertEqual(fast["Body"].read(), CSV[10:])
        self.assertTrue(t.is_alive(), "the delayed request answered before the other one")
        t.join()
        self.assertEqual(slow["body"], CSV[:10])

    def test_drop_and_truncate(self):
        for fault in ({"drop": True}, {"truncate": True}):
            with self.subTest(json.dumps(fault)):
                self.fake.script(faults=[dict(fault, target="GetObject")])
                qid, _ = self.run_query("SELECT tricky")
                with self.assertRaises(Exception):
                    raw_get("%s/fake-results/%s.csv" % (self.fake.url, qid))
                # A HEAD is not affected.
                self.assertEqual(self.s3.head_object(Bucket="fake-results", Key=qid + ".csv")
                                 ["ContentLength"], len(CSV))


if __name__ == "__main__":
    unittest.main(verbosity=1)
