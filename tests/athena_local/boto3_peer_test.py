"""athena-local driven by the real AWS SDK (Debian's python3-boto3).

usage: /usr/bin/python3 boto3_peer_test.py ATHENA_LOCAL_EXECUTABLE
"""

import concurrent.futures
import contextlib
import csv
import io
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.credentials
from botocore.config import Config
from botocore.exceptions import ClientError

EXE = None
KEY, SECRET = "AKIDTESTPEER", "peer-secret"


class Server:
    """One athena-local process on a free loopback port."""

    def __init__(self, data, *flags, log=subprocess.DEVNULL):
        self.proc = subprocess.Popen(
            [EXE, "--port", "0", "--data", data, "--access-key", KEY, "--secret-key", SECRET, *flags],
            stdout=subprocess.PIPE, stderr=log, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("athena-local did not start: %r" % self.url)
        self.address = ("127.0.0.1", int(self.url.rsplit(":", 1)[1]))

    def client(self, key=KEY, secret=SECRET, **config):
        return boto3.client("athena", endpoint_url=self.url, region_name="us-east-1",
                            aws_access_key_id=key, aws_secret_access_key=secret,
                            config=Config(retries={"total_max_attempts": 1}, **config))

    def s3(self, key=KEY, secret=SECRET):
        return boto3.client("s3", endpoint_url=self.url, region_name="us-east-1",
                            aws_access_key_id=key, aws_secret_access_key=secret,
                            config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                          retries={"total_max_attempts": 1}))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@contextlib.contextmanager
def serving(*flags):
    """athena-local with the given flags on an empty data folder, stopped at the end."""
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(tmp, *flags)
        try:
            yield server
        finally:
            server.stop()


def make_data(folder, rows=2500):
    db = sqlite3.connect(os.path.join(folder, "sales.sqlite"))
    db.execute("CREATE TABLE orders (id BIGINT, amount DOUBLE, customer VARCHAR, paid BOOLEAN,"
               " ts TIMESTAMP, day DATE)")
    data = []
    for i in range(rows):
        data.append((i, i * 1.5 if i % 7 else None, "c%d \"q\" \u00e9" % (i % 10), i % 2,
                     "2024-05-01 %02d:%02d:%02d.%03d" % (i // 3600 % 24, i // 60 % 60, i % 60, i % 1000),
                     "2024-05-%02d" % (1 + i % 28)))
    db.executemany("INSERT INTO orders VALUES (?,?,?,?,?,?)", data)
    db.execute("CREATE TABLE customers (name VARCHAR, since DATE)")
    db.execute("CREATE VIEW big_orders AS SELECT * FROM orders WHERE amount > 100")
    db.commit()
    db.close()
    for name in ("alpha", "beta", "gamma"):
        sqlite3.connect(os.path.join(folder, name + ".sqlite")).close()
    return data


def wait_for(client, qid, seen=None):
    """Polls a query to its final state and returns its status."""
    deadline = time.time() + 30
    while time.time() < deadline:
        status = client.get_query_execution(QueryExecutionId=qid)["QueryExecution"]["Status"]
        if seen is not None:
            seen.append(status["State"])
        if status["State"] in ("SUCCEEDED", "FAILED", "CANCELLED"):
            return status
        time.sleep(0.02)
    raise AssertionError("query did not finish")


def text(v, kind):
    """Athena's text form of a value written by make_data."""
    if v is None:
        return None
    if kind == "double":
        return repr(float(v))
    if kind == "boolean":
        return "true" if v else "false"
    return str(v)


class AthenaLocalPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = make_data(cls.tmp.name)
        cls.server = Server(cls.tmp.name)
        cls.athena = cls.server.client()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def start(self, sql, client=None, **kw):
        client = client or self.athena
        kw.setdefault("QueryExecutionContext", {"Database": "sales", "Catalog": "AwsDataCatalog"})
        return client.start_query_execution(QueryString=sql, **kw)["QueryExecutionId"]

    def wait(self, qid, client=None, seen=None):
        return wait_for(client or self.athena, qid, seen)

    def rows(self, qid, **kw):
        pages = list(self.athena.get_paginator("get_query_results").paginate(QueryExecutionId=qid, **kw))
        return pages, [[d.get("VarCharValue") for d in r["Data"]] for p in pages for r in p["ResultSet"]["Rows"]]

    def test_pages_of_a_typed_result(self):
        qid = self.start("SELECT id, amount, customer, paid, ts, day FROM orders ORDER BY id")
        self.assertEqual(self.wait(qid)["State"], "SUCCEEDED")
        pages, rows = self.rows(qid)
        self.assertEqual(len(pages), 3)  # the header row counts on the first page: 1 + 999, 1000, 501
        self.assertIn("NextToken", pages[0])
        self.assertNotIn("NextToken", pages[-1])
        meta = pages[0]["ResultSet"]["ResultSetMetadata"]["ColumnInfo"]
        self.assertEqual([(c["Name"], c["Type"]) for c in meta],
                         [("id", "bigint"), ("amount", "double"), ("customer", "varchar"),
                          ("paid", "boolean"), ("ts", "timestamp"), ("day", "date")])
        self.assertEqual(rows[0], ["id", "amount", "customer", "paid", "ts", "day"])
        self.assertEqual(len(rows), 2501)
        kinds = ["bigint", "double", "varchar", "boolean", "timestamp", "date"]
        want = [[text(v, k) for v, k in zip(row, kinds)] for row in self.data]
        self.assertEqual(rows[1:], want)
        self.assertEqual(rows[1], ["0", None, "c0 \"q\" \u00e9", "false", "2024-05-01 00:00:00.000", "2024-05-01"])
        # Small pages, and a token that belongs to nothing.
        pages, rows = self.rows(qid, PaginationConfig={"PageSize": 10, "MaxItems": 25})
        self.assertEqual(rows[0][0], "id")
        self.assertEqual([r[0] for r in rows[1:4]], ["0", "1", "2"])
        # One row a page: the first page holds only the header row.
        small = self.start("SELECT 1 AS a UNION ALL SELECT 2")
        self.wait(small)
        pages, rows = self.rows(small, PaginationConfig={"PageSize": 1})
        self.assertEqual((len(pages), rows), (3, [["a"], ["1"], ["2"]]))
        with self.assertRaises(ClientError) as cm:
            self.athena.get_query_results(QueryExecutionId=qid, NextToken="999999.bogus")
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidRequestException")

    def test_dashboard_sql(self):
        sql = ("SELECT FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/300)*300) AS time, count(*) AS n, sum(amount) "
               "FROM orders WHERE ts BETWEEN TIMESTAMP '2024-05-01 00:00:00' AND TIMESTAMP '2024-05-01 00:14:59' "
               "AND day >= date '2024-05-01' AND ts < TIMESTAMP '2024-05-01 00:00:00' + INTERVAL '1' DAY "
               "GROUP BY 1 ORDER BY 1")
        qid = self.start(sql)
        self.assertEqual(self.wait(qid)["State"], "SUCCEEDED")
        pages, rows = self.rows(qid)
        meta = pages[0]["ResultSet"]["ResultSetMetadata"]["ColumnInfo"]
        self.assertEqual([c["Type"] for c in meta], ["timestamp", "bigint", "double"])
        want = []
        for bucket in range(3):
            amounts = [r[1] for r in self.data if r[4] <= "2024-05-01 00:14:59.000" and
                       int(r[4][14:16]) // 5 == bucket and r[4][11:13] == "00"]
            want.append(["2024-05-01 00:%02d:00.000" % (bucket * 5), str(len(amounts)),
                         repr(float(sum(a for a in amounts if a is not None)))])
        self.assertEqual(rows[1:], want)

    def test_update_count_and_ddl(self):
        qid = self.start("CREATE TABLE scratch (a BIGINT)")
        self.assertEqual(self.wait(qid)["State"], "SUCCEEDED")
        qid = self.start("INSERT INTO scratch VALUES (1), (2), (3)")
        self.assertEqual(self.wait(qid)["State"], "SUCCEEDED")
        page = self.athena.get_query_results(QueryExecutionId=qid)
        self.assertEqual(page["UpdateCount"], 3)
        self.assertEqual(page["ResultSet"]["Rows"], [])
        self.assertEqual(page["ResultSet"]["ResultSetMetadata"]["ColumnInfo"][0]["Name"], "rows")

    def test_failures(self):
        cases = [
            ("SELECT nope FROM orders", "COLUMN_NOT_FOUND"),
            ("SELEC 1", "SYNTAX_ERROR"),
            ("SELECT 1; SELECT 2", "Only one sql statement"),
            ("SELECT TIMESTAMP '2024-13-01 00:00:00'", "INVALID_LITERAL"),
            ("SELECT from_unixtime('x')", "INVALID_FUNCTION_ARGUMENT"),
            ("ATTACH DATABASE '/tmp/x.db' AS x", "NOT_SUPPORTED"),
            ("SELECT 2 * ts - INTERVAL '1' DAY FROM orders", "NOT_SUPPORTED"),
            # It would hand out a code address, or take one to call.
            ("SELECT fts3_tokenizer('simple')", "NOT_SUPPORTED"),
            ("SELECT fts3_tokenizer('mine', x'4141414141414141')", "NOT_SUPPORTED"),
        ]
        for sql, reason in cases:
            with self.subTest(sql=sql):
                qid = self.start(sql)
                status = self.wait(qid)
                self.assertEqual(status["State"], "FAILED")
                self.assertIn(reason, status["StateChangeReason"])
                self.assertEqual(status["AthenaError"]["ErrorCategory"], 2)
                with self.assertRaises(ClientError) as cm:
                    self.athena.get_query_results(QueryExecutionId=qid)
                self.assertIn("FAILED", cm.exception.response["Error"]["Message"])
        qid = self.start("SELECT 1", QueryExecutionContext={"Database": "missing"})
        self.assertIn("SCHEMA_NOT_FOUND", self.wait(qid)["StateChangeReason"])
        for kw, code in [({"WorkGroup": "nope"}, "InvalidRequestException"),
                         ({"QueryExecutionContext": {"Catalog": "other"}}, "InvalidRequestException")]:
            with self.assertRaises(ClientError) as cm:
                self.start("SELECT 1", **kw)
            self.assertEqual(cm.exception.response["Error"]["Code"], code)
        with self.assertRaises(ClientError) as cm:
            self.athena.get_query_execution(QueryExecutionId="00000000-0000-4000-8000-000000000000")
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidRequestException")

    def test_index_structure_is_out_of_reach(self):
        # A full-text index's shadow tables belong to the index: writing them would corrupt it.
        ctx = {"QueryExecutionContext": {"Database": "alpha"}}
        for sql in ("CREATE VIRTUAL TABLE notes USING fts4(body)",
                    "INSERT INTO notes VALUES ('hello world')"):
            self.assertEqual(self.wait(self.start(sql, **ctx))["State"], "SUCCEEDED", sql)
        status = self.wait(self.start("DELETE FROM notes_segments", **ctx))
        self.assertEqual(status["State"], "FAILED")
        self.assertIn("may not be modified", status["StateChangeReason"])
        qid = self.start("SELECT count(*) FROM notes WHERE notes MATCH 'hello'", **ctx)
        self.wait(qid)
        self.assertEqual(self.rows(qid)[1], [["_col0"], ["1"]])

    def test_listings(self):
        self.assertEqual([c["CatalogName"] for c in self.athena.list_data_catalogs()["DataCatalogsSummary"]],
                         ["AwsDataCatalog"])
        dbs = [d["Name"] for p in self.athena.get_paginator("list_databases").paginate(
            CatalogName="AwsDataCatalog", PaginationConfig={"PageSize": 2}) for d in p["DatabaseList"]]
        self.assertEqual(dbs, ["alpha", "beta", "gamma", "sales"])
        groups = self.athena.list_work_groups()["WorkGroups"]
        self.assertEqual([g["Name"] for g in groups], ["primary", "engine-v2"])
        versions = {g: self.athena.get_work_group(WorkGroup=g)["WorkGroup"]["Configuration"]["EngineVersion"]
                    ["EffectiveEngineVersion"] for g in ("primary", "engine-v2")}
        self.assertEqual(versions, {"primary": "Athena engine version 3", "engine-v2": "Athena engine version 2"})
        tables = [t["Name"] for p in self.athena.get_paginator("list_table_metadata").paginate(
            CatalogName="AwsDataCatalog", DatabaseName="sales", PaginationConfig={"PageSize": 1})
            for t in p["TableMetadataList"]]
        self.assertEqual(tables, ["big_orders", "customers", "orders"])
        meta = self.athena.get_table_metadata(CatalogName="AwsDataCatalog", DatabaseName="sales",
                                              TableName="orders")["TableMetadata"]
        self.assertEqual([(c["Name"], c["Type"]) for c in meta["Columns"]],
                         [("id", "bigint"), ("amount", "double"), ("customer", "varchar"),
                          ("paid", "boolean"), ("ts", "timestamp"), ("day", "date")])
        for call, code in [
            (lambda: self.athena.get_table_metadata(CatalogName="AwsDataCatalog", DatabaseName="sales",
                                                    TableName="nope"), "MetadataException"),
            (lambda: self.athena.list_table_metadata(CatalogName="AwsDataCatalog", DatabaseName="nope"),
             "MetadataException"),
            (lambda: self.athena.list_databases(CatalogName="other"), "MetadataException"),
            (lambda: self.athena.get_work_group(WorkGroup="nope"), "InvalidRequestException"),
        ]:
            with self.assertRaises(ClientError) as cm:
                call()
            self.assertEqual(cm.exception.response["Error"]["Code"], code)

    def test_credentials_are_checked(self):
        for key, secret, code in [(KEY, "wrong", "InvalidSignatureException"),
                                  ("AKIDOTHER", SECRET, "UnrecognizedClientException")]:
            with self.subTest(key=key):
                with self.assertRaises(ClientError) as cm:
                    self.server.client(key, secret).list_work_groups()
                self.assertEqual(cm.exception.response["Error"]["Code"], code)
                self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)

    def raw(self, target, body, sign=True):
        req = botocore.awsrequest.AWSRequest(
            method="POST", url=self.server.url + "/", data=body,
            headers={"Content-Type": "application/x-amz-json-1.1", **({"X-Amz-Target": target} if target else {})})
        if sign:
            botocore.auth.SigV4Auth(botocore.credentials.Credentials(KEY, SECRET), "athena", "us-east-1").add_auth(req)
        prepared = req.prepare()
        r = urllib.request.Request(prepared.url, data=prepared.body, headers=dict(prepared.headers), method="POST")
        try:
            with urllib.request.urlopen(r, timeout=10) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_protocol_errors(self):
        cases = [
            ("AmazonAthena.NoSuchOperation", b"{}", True, "UnknownOperationException"),
            (None, b"{}", True, "UnknownOperationException"),
            ("AmazonAthena.ListWorkGroups", b"{not json", True, "SerializationException"),
            ("AmazonAthena.ListWorkGroups", b"{}", False, "MissingAuthenticationTokenException"),
            ("AmazonAthena.GetQueryExecution", b"{}", True, "InvalidRequestException"),
            ("AmazonAthena.GetQueryResults", b'{"QueryExecutionId": 5}', True, "InvalidRequestException"),
        ]
        for target, body, sign, code in cases:
            with self.subTest(target=target, body=body):
                status, doc = self.raw(target, body, sign)
                self.assertEqual(status, 400)
                self.assertEqual(doc["__type"].split("#")[-1], code)

    def test_client_request_token_and_reuse(self):
        token = "t" * 40
        a = self.start("SELECT count(*) FROM orders", ClientRequestToken=token)
        b = self.start("SELECT count(*) FROM orders", ClientRequestToken=token)
        self.assertEqual(a, b)
        with self.assertRaises(ClientError):
            self.start("SELECT 2", ClientRequestToken=token)
        self.wait(a)
        reuse = {"ResultReuseByAgeConfiguration": {"Enabled": True, "MaxAgeInMinutes": 5}}
        c = self.start("SELECT count(*) FROM orders", ResultReuseConfiguration=reuse)
        self.wait(c)
        d = self.start("SELECT count(*) FROM orders", ResultReuseConfiguration=reuse)
        got = self.athena.get_query_execution(QueryExecutionId=d)["QueryExecution"]
        self.assertTrue(got["Statistics"]["ResultReuseInformation"]["ReusedPreviousResult"])
        self.assertEqual(got["Statistics"]["DataScannedInBytes"], 0)
        self.assertEqual(self.rows(d)[1], [["_col0"], ["2500"]])

    def test_batch_statistics_and_output_location(self):
        scan = self.start("SELECT count(*), sum(amount) FROM orders")
        cheap = self.start("SELECT 1")
        failed = self.start("SELECT nope FROM orders")
        placed = self.start("SELECT 2", ResultConfiguration={"OutputLocation": "s3://my-results/dash"})
        for qid in (scan, cheap, failed, placed):
            self.wait(qid)
        unknown = "00000000-0000-4000-8000-000000000000"
        got = self.athena.batch_get_query_execution(QueryExecutionIds=[scan, unknown, cheap, failed, placed])
        executions = got["QueryExecutions"]
        self.assertEqual([x["QueryExecutionId"] for x in executions], [scan, cheap, failed, placed])
        self.assertEqual([x["Status"]["State"] for x in executions],
                         ["SUCCEEDED", "SUCCEEDED", "FAILED", "SUCCEEDED"])
        self.assertEqual(got["UnprocessedQueryExecutionIds"], [
            {"QueryExecutionId": unknown, "ErrorCode": "InvalidRequestException",
             "ErrorMessage": "QueryExecution %s was not found" % unknown}])
        # The same execution as GetQueryExecution answers it.
        single = self.athena.get_query_execution(QueryExecutionId=failed)["QueryExecution"]
        self.assertEqual(single, executions[2])
        self.assertEqual([x["ResultConfiguration"]["OutputLocation"] for x in executions],
                         ["s3://athena-local-results/primary/%s.csv" % scan,
                          "s3://athena-local-results/primary/%s.csv" % cheap,
                          "s3://athena-local-results/primary/%s.csv" % failed,
                          "s3://my-results/dash/%s.csv" % placed])
        file_size = os.path.getsize(os.path.join(self.tmp.name, "sales.sqlite"))
        scanned = {x["QueryExecutionId"]: x["Statistics"]["DataScannedInBytes"] for x in executions}
        # The whole table is read: most of the file's pages, whole pages.
        self.assertGreater(scanned[scan], file_size // 2)
        self.assertLessEqual(scanned[scan], file_size)
        self.assertEqual(scanned[scan] % 4096, 0)
        self.assertEqual(scanned[cheap], 0)
        for x in executions:
            st = x["Statistics"]
            with self.subTest(query=x["Query"]):
                self.assertEqual(st["TotalExecutionTimeInMillis"], st["QueryQueueTimeInMillis"] +
                                 st["EngineExecutionTimeInMillis"] + st["ServiceProcessingTimeInMillis"])
                self.assertLessEqual(st["QueryPlanningTimeInMillis"], st["EngineExecutionTimeInMillis"] + 1)
                self.assertTrue(all(v >= 0 for k, v in st.items() if k.endswith("Millis")))
                self.assertFalse(st["ResultReuseInformation"]["ReusedPreviousResult"])
        self.assertEqual(self.athena.get_work_group(WorkGroup="engine-v2")["WorkGroup"]["Configuration"]
                         ["ResultConfiguration"]["OutputLocation"], "s3://athena-local-results/engine-v2/")
        with self.assertRaises(ClientError) as cm:
            self.start("SELECT 1", ResultConfiguration={"OutputLocation": "/tmp/results"})
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidRequestException")

    def test_batch_requests_checked(self):
        ids = ["00000000-0000-4000-8000-%012d" % i for i in range(51)]
        cases = [
            (b"{}", "Value null at 'queryExecutionIds'"),
            (b'{"QueryExecutionIds": []}', "greater than or equal to 1"),
            (json.dumps({"QueryExecutionIds": ids}).encode(), "less than or equal to 50"),
            (b'{"QueryExecutionIds": "abc"}', "QueryExecutionIds"),
            (b'{"QueryExecutionIds": [5]}', "QueryExecutionIds"),
        ]
        for body, message in cases:
            with self.subTest(body=body[:40]):
                status, doc = self.raw("AmazonAthena.BatchGetQueryExecution", body)
                self.assertEqual((status, doc["__type"]), (400, "InvalidRequestException"))
                self.assertIn(message, doc["Message"])
        # Fifty unknown IDs: all unprocessed, none lost.
        status, doc = self.raw("AmazonAthena.BatchGetQueryExecution", json.dumps({"QueryExecutionIds": ids[:50]}).encode())
        self.assertEqual((status, doc["QueryExecutions"], len(doc["UnprocessedQueryExecutionIds"])), (200, [], 50))

    def test_stopped_query_is_cancelled(self):
        qid = self.start("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                         "SELECT count(*) FROM c")
        deadline = time.time() + 10
        while self.athena.get_query_execution(QueryExecutionId=qid)["QueryExecution"]["Status"]["State"] != "RUNNING":
            self.assertLess(time.time(), deadline)
            time.sleep(0.02)
        started = time.time()
        self.athena.stop_query_execution(QueryExecutionId=qid)
        status = self.wait(qid)
        self.assertEqual(status["State"], "CANCELLED")
        self.assertLess(time.time() - started, 5)
        # The worker is free again: a new query runs.
        self.assertEqual(self.wait(self.start("SELECT 1"))["State"], "SUCCEEDED")


def split_location(location):
    """The bucket and key of an s3://bucket/key location."""
    assert location.startswith("s3://"), location
    bucket, _, key = location[len("s3://"):].partition("/")
    return bucket, key


def csv_fields(data):
    """The records of a CSV text as Athena writes it, with None for an empty unquoted field (a
    NULL) and "" for an empty quoted one; checked against Python's csv module."""
    records, record, field, quoted, i = [], [], "", False, 0
    while i < len(data):
        c = data[i]
        if c == '"' and not field and not quoted:
            end = i + 1
            while True:
                end = data.index('"', end)
                if data[end + 1:end + 2] == '"':
                    end += 2
                    continue
                break
            field, quoted, i = data[i + 1:end].replace('""', '"'), True, end + 1
            continue
        if c in ",\n":
            record.append(field if quoted or field else None)
            field, quoted = "", False
            if c == "\n":
                records.append(record)
                record = []
        else:
            field += c
        i += 1
    assert not record and not field, "the last line is not ended"
    peer = list(csv.reader(io.StringIO(data, newline=""), strict=True))
    assert peer == [["" if v is None else v for v in r] for r in records], (peer[:3], records[:3])
    return records


class ObjectsTest(unittest.TestCase):
    """Finished results read as the CSV objects at their output locations with boto3's S3 client."""

    ROWS = [
        (1, "plain", 1.5, 1, "2024-05-01", "2024-05-01 13:45:30.250"),
        (2, None, None, 0, None, None),
        (3, "", -0.0001, None, "1999-12-31", "1970-01-01 00:00:00.000"),
        (4, 'say "hi", ok', 1e300, 1, "2024-02-29", "2024-02-29 23:59:59.999"),
        (5, "line1\nline2\r\nend\n", 300.0, 0, "2024-05-02", "2024-05-02 00:00:00.000"),
        (6, "\u00e9\u20ac\U0001f600 \u65e5\u672c", 0.0, 1, "2024-05-03", "2024-05-03 01:02:03.004"),
        (7, ",", 2.0, 0, "2024-05-04", "2024-05-04 00:00:00.000"),
        (8, '"', 3.0, 1, "2024-05-05", "2024-05-05 00:00:00.000"),
        (9, "\\ \t tab", 4.0, 0, "2024-05-06", "2024-05-06 00:00:00.000"),
    ] + [(10 + i, "row %d \u20ac" % i, i / 4, i % 2, "2024-06-01", "2024-06-01 00:00:%02d.000" % (i % 60))
         for i in range(3000)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        db = sqlite3.connect(os.path.join(cls.tmp.name, "texts.sqlite"))
        db.execute("CREATE TABLE t (id BIGINT, txt VARCHAR, d DOUBLE, b BOOLEAN, day DATE, ts TIMESTAMP)")
        db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?)", cls.ROWS)
        db.commit()
        db.close()
        cls.server = Server(cls.tmp.name)
        cls.athena = cls.server.client()
        cls.s3 = cls.server.s3()
        cls.qid = cls.run_query("SELECT * FROM t ORDER BY id")
        cls.bucket, cls.key = split_location(cls.athena.get_query_execution(QueryExecutionId=cls.qid)
                                             ["QueryExecution"]["ResultConfiguration"]["OutputLocation"])
        cls.whole = cls.s3.get_object(Bucket=cls.bucket, Key=cls.key)["Body"].read()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    @classmethod
    def run_query(cls, sql, **kw):
        qid = cls.athena.start_query_execution(QueryString=sql, QueryExecutionContext={"Database": "texts"},
                                               **kw)["QueryExecutionId"]
        wait_for(cls.athena, qid)
        return qid

    def pages(self, qid):
        return [[d.get("VarCharValue") for d in r["Data"]]
                for p in self.athena.get_paginator("get_query_results").paginate(QueryExecutionId=qid)
                for r in p["ResultSet"]["Rows"]]

    def code(self, call):
        with self.assertRaises(ClientError) as cm:
            call()
        return cm.exception.response["Error"]["Code"], cm.exception.response["ResponseMetadata"]["HTTPStatusCode"]

    def test_object_holds_the_values_of_the_pages(self):
        self.assertEqual((self.bucket, self.key), ("athena-local-results", "primary/%s.csv" % self.qid))
        records = csv_fields(self.whole.decode("utf-8"))
        self.assertEqual(records, self.pages(self.qid))
        self.assertEqual(len(records), 1 + len(self.ROWS))
        # NULLs are empty unquoted fields, empty texts "", every value quoted.
        lines = self.whole.split(b"\n")
        self.assertEqual(lines[0], b'"id","txt","d","b","day","ts"')
        self.assertEqual(lines[2], b'"2",,,"false",,')
        self.assertEqual(lines[3], b'"3","","-1.0E-4",,"1999-12-31","1970-01-01 00:00:00.000"')
        self.assertEqual(lines[4], b'"4","say ""hi"", ok","1.0E300","true","2024-02-29","2024-02-29 23:59:59.999"')
        self.assertTrue(self.whole.endswith(b'"\n'))
        # The same bytes from a result reused by another execution, and from a query's own location
        # whose key needs escaping.
        place = "s3://my-results/dash board+x/"
        own = self.run_query("SELECT txt, b FROM t WHERE id < 10 ORDER BY id",
                             ResultConfiguration={"OutputLocation": place})
        bucket, key = split_location(self.athena.get_query_execution(QueryExecutionId=own)
                                     ["QueryExecution"]["ResultConfiguration"]["OutputLocation"])
        self.assertEqual((bucket, key), ("my-results", "dash board+x/%s.csv" % own))
        body = self.s3.get_object(Bucket=bucket, Key=key)["Body"].read().decode("utf-8")
        self.assertEqual(csv_fields(body), self.pages(own))

    def test_headers_and_ranges(self):
        size = len(self.whole)
        got = self.s3.get_object(Bucket=self.bucket, Key=self.key)
        self.assertEqual((got["ContentType"], got["ContentLength"], got["AcceptRanges"]), ("text/csv", size, "bytes"))
        self.assertRegex(got["ETag"], r'^"[0-9a-f]{32}"$')
        self.assertIsNotNone(got["LastModified"])
        head = self.s3.head_object(Bucket=self.bucket, Key=self.key)
        self.assertEqual((head["ContentLength"], head["ETag"], head["ContentType"]), (size, got["ETag"], "text/csv"))
        euro = self.whole.index("\u20ac".encode())
        cases = [
            ("bytes=0-99", 0, 99),
            ("bytes=100-", 100, size - 1),
            ("bytes=-50", size - 50, size - 1),
            ("bytes=0-%d" % euro, 0, euro),  # ends inside a three-byte character
            ("bytes=%d-%d" % (euro + 1, euro + 40), euro + 1, euro + 40),
            ("bytes=10-%d" % (size + 1000), 10, size - 1),  # ends beyond the object
            ("bytes=-%d" % (size * 2), 0, size - 1),
        ]
        for header, first, last in cases:
            with self.subTest(range=header):
                part = self.s3.get_object(Bucket=self.bucket, Key=self.key, Range=header)
                self.assertEqual(part["ResponseMetadata"]["HTTPStatusCode"], 206)
                self.assertEqual(part["ContentRange"], "bytes %d-%d/%d" % (first, last, size))
                self.assertEqual(part["ContentLength"], last - first + 1)
                self.assertEqual(part["Body"].read(), self.whole[first:last + 1])
        # Read in pieces that cut lines and characters anywhere, the pieces make the whole.
        pieces = [self.s3.get_object(Bucket=self.bucket, Key=self.key, Range="bytes=%d-%d" % (at, at + 9999))
                  ["Body"].read() for at in range(0, size, 10000)]
        self.assertEqual(b"".join(pieces), self.whole)
        # Forms S3 ignores: the whole object.
        for header in ("bytes=5-2", "bytes=0-1,5-6", "items=0-9", "bytes=99999999999999999999999-1"):
            with self.subTest(range=header):
                got = self.s3.get_object(Bucket=self.bucket, Key=self.key, Range=header)
                self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 200)
                self.assertNotIn("ContentRange", got)
                self.assertEqual(got["Body"].read(), self.whole)
        for header in ("bytes=%d-" % size, "bytes=%d-%d" % (size + 5, size + 10), "bytes=-0",
                       "bytes=99999999999999999999999-"):
            with self.subTest(range=header):
                self.assertEqual(self.code(lambda: self.s3.get_object(Bucket=self.bucket, Key=self.key, Range=header)),
                                 ("InvalidRange", 416))

    def test_objects_that_do_not_exist(self):
        ddl = self.run_query("CREATE TABLE scratch (a BIGINT)")
        failed = self.run_query("SELECT nope FROM t")
        keys = [("athena-local-results", "primary/00000000-0000-4000-8000-000000000000.csv"),
                ("athena-local-results", "primary/%s.csv" % ddl),
                ("athena-local-results", "primary/%s.csv" % failed),
                ("other-bucket", self.key),
                ("athena-local-results", "engine-v2/%s.csv" % self.qid),
                ("athena-local-results", self.key + ".metadata")]
        for bucket, key in keys:
            with self.subTest(key=key):
                self.assertEqual(self.code(lambda: self.s3.get_object(Bucket=bucket, Key=key)), ("NoSuchKey", 404))
                self.assertEqual(self.code(lambda: self.s3.head_object(Bucket=bucket, Key=key)), ("404", 404))

    def test_signatures_are_checked(self):
        for key, secret, code in [(KEY, "wrong", ("SignatureDoesNotMatch", 403)),
                                  ("AKIDOTHER", SECRET, ("InvalidAccessKeyId", 403))]:
            with self.subTest(key=key):
                s3 = self.server.s3(key, secret)
                self.assertEqual(self.code(lambda: s3.get_object(Bucket=self.bucket, Key=self.key)), code)
        # Unsigned: denied.
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(self.server.url + "/" + self.bucket + "/" + self.key, timeout=10)
        self.assertEqual(cm.exception.code, 403)
        self.assertIn(b"<Code>AccessDenied</Code>", cm.exception.read())

    def test_requests_are_logged(self):
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryFile("w+") as log:
            server = Server(tmp, "--log-requests", log=log)
            try:
                athena = server.client()
                qid = athena.start_query_execution(QueryString="SELECT 1 AS one")["QueryExecutionId"]
                wait_for(athena, qid)
                bucket, key = split_location(athena.get_query_execution(QueryExecutionId=qid)
                                             ["QueryExecution"]["ResultConfiguration"]["OutputLocation"])
                self.assertEqual(server.s3().get_object(Bucket=bucket, Key=key)["Body"].read(), b'"one"\n"1"\n')
                self.code(lambda: server.s3().head_object(Bucket=bucket, Key=key + "x"))
            finally:
                server.stop()
            log.seek(0)
            lines = [line.split()[3:] for line in log if line.startswith("athena-local: request ")]
        self.assertIn(["GetObject", "200", "-"], lines)
        self.assertIn(["HeadObject", "404", "NoSuchKey"], lines)

    def test_denied(self):
        with serving("--deny-s3", "--rate-limit", "GetObject=100") as server:
            athena = server.client()
            qid = athena.start_query_execution(QueryString="SELECT 1 AS one")["QueryExecutionId"]
            self.assertEqual(wait_for(athena, qid)["State"], "SUCCEEDED")
            bucket, key = split_location(athena.get_query_execution(QueryExecutionId=qid)
                                         ["QueryExecution"]["ResultConfiguration"]["OutputLocation"])
            self.assertEqual(self.code(lambda: server.s3().get_object(Bucket=bucket, Key=key)), ("AccessDenied", 403))
            self.assertEqual(athena.get_query_results(QueryExecutionId=qid)["ResultSet"]["Rows"][1],
                             {"Data": [{"VarCharValue": "1"}]})


class AsyncFlowTest(unittest.TestCase):
    def test_states_in_order(self):
        with serving("--min-run-time", "800ms") as server:
            athena = server.client()
            qid = athena.start_query_execution(QueryString="SELECT 1")["QueryExecutionId"]
            seen = []
            while not seen or seen[-1] not in ("SUCCEEDED", "FAILED", "CANCELLED"):
                seen.append(athena.get_query_execution(QueryExecutionId=qid)["QueryExecution"]["Status"]["State"])
                time.sleep(0.05)
            states = [s for i, s in enumerate(seen) if i == 0 or seen[i - 1] != s]
            self.assertEqual(states, ["QUEUED", "RUNNING", "SUCCEEDED"])
            # A stop while queued cancels without running.
            qid = athena.start_query_execution(QueryString="SELECT 1")["QueryExecutionId"]
            athena.stop_query_execution(QueryExecutionId=qid)
            st = athena.get_query_execution(QueryExecutionId=qid)["QueryExecution"]["Status"]
            self.assertEqual(st["State"], "CANCELLED")


class LimitsTest(unittest.TestCase):
    def test_a_query_past_its_run_time_fails(self):
        with serving("--max-run-time", "300ms") as server:
            athena = server.client()
            qid = athena.start_query_execution(
                QueryString="WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                            "SELECT count(*) FROM c")["QueryExecutionId"]
            status = wait_for(athena, qid)
            self.assertEqual(status["State"], "FAILED")
            self.assertIn("EXCEEDED_TIME_LIMIT", status["StateChangeReason"])
            self.assertIn("300ms", status["StateChangeReason"])
            self.assertEqual(status["AthenaError"]["ErrorCategory"], 2)
            # The worker is free again.
            qid = athena.start_query_execution(QueryString="SELECT 1")["QueryExecutionId"]
            self.assertEqual(wait_for(athena, qid)["State"], "SUCCEEDED")


def error_code(call):
    try:
        call()
    except ClientError as e:
        return e.response["Error"]["Code"], e.response["Error"].get("Message", ""), e.response
    return None, "", None


class QuotasTest(unittest.TestCase):
    """Latency, rate quotas, the active-query limit and the queries' own run times, seen by a client
    whose retries are turned off."""

    def burst(self, calls, call):
        """Makes the calls at once; returns their error codes (None: served) and the seconds taken,
        in which the quota refilled."""
        began = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(calls) as pool:
            answers = list(pool.map(lambda _: error_code(call)[:2], range(calls)))
        self.assertEqual(set(answers) - {(None, ""), ("ThrottlingException", "Rate exceeded")}, set())
        return [code for code, _ in answers], time.monotonic() - began

    def test_rate_quota_throttles_one_operation(self):
        with serving("--rate-limit", "GetQueryExecution=4") as server:
            athena = server.client(max_pool_connections=20)
            qid = athena.start_query_execution(QueryString="SELECT 1")["QueryExecutionId"]
            codes, took = self.burst(20, lambda: athena.get_query_execution(QueryExecutionId=qid))
            # A burst of one second's calls is served, then four a second; the rest is refused.
            self.assertGreaterEqual(codes.count(None), 4, codes)
            self.assertLessEqual(codes.count(None), 4 + 4 * took + 1, codes)
            # Other operations are not limited, and the quota comes back with time.
            codes, _ = self.burst(20, athena.list_work_groups)
            self.assertEqual(codes, [None] * 20)
            time.sleep(0.3)
            athena.get_query_execution(QueryExecutionId=qid)

    def test_active_query_limit(self):
        with serving("--max-active-queries", "2") as server:
            athena = server.client()
            slow = "SELECT 1 -- athena-local:min-run-time=30s"
            held = [athena.start_query_execution(QueryString=slow)["QueryExecutionId"] for _ in range(2)]
            code, message, response = error_code(lambda: athena.start_query_execution(QueryString="SELECT 2"))
            self.assertEqual(code, "TooManyRequestsException")
            self.assertEqual(response["Reason"], "CONCURRENT_QUERY_LIMIT_EXCEEDED")
            self.assertIn("2 queries", message)
            # A stopped query frees its place.
            athena.stop_query_execution(QueryExecutionId=held[0])
            qid = athena.start_query_execution(QueryString="SELECT 2")["QueryExecutionId"]
            self.assertEqual(wait_for(athena, qid)["State"], "SUCCEEDED")
            # A finished query too.
            athena.stop_query_execution(QueryExecutionId=held[1])
            fast = [athena.start_query_execution(QueryString="SELECT 3")["QueryExecutionId"] for _ in range(2)]
            for qid in fast:
                wait_for(athena, qid)
            for qid in fast:
                athena.start_query_execution(QueryString="SELECT 4")

    def test_queries_ask_for_their_own_run_time(self):
        # One worker: a held query does not keep it from running the next query.
        with serving("--workers", "1") as server:
            athena = server.client()
            start = lambda sql: athena.start_query_execution(QueryString=sql)["QueryExecutionId"]
            slow = start("/* athena-local:min-run-time=1500ms */ SELECT 1")
            quick = start("SELECT '-- athena-local:min-run-time=5s' AS not_a_comment")
            self.assertEqual(wait_for(athena, quick)["State"], "SUCCEEDED")
            self.assertIn(athena.get_query_execution(QueryExecutionId=slow)["QueryExecution"]["Status"]["State"],
                          ("QUEUED", "RUNNING"))
            self.assertEqual(wait_for(athena, slow)["State"], "SUCCEEDED")
            stats = {q: athena.get_query_execution(QueryExecutionId=q)["QueryExecution"]["Statistics"]
                     for q in (slow, quick)}
            self.assertGreaterEqual(stats[slow]["TotalExecutionTimeInMillis"], 1500)
            self.assertGreaterEqual(stats[slow]["EngineExecutionTimeInMillis"], 1000)
            self.assertLess(stats[quick]["TotalExecutionTimeInMillis"], 1500)
            code, message, _ = error_code(lambda: start("SELECT 1 -- athena-local:min-run-time=soon"))
            self.assertEqual(code, "InvalidRequestException")
            self.assertIn("min-run-time=soon", message)

    def test_realistic_preset(self):
        # The preset's quotas and latency, with a flag beside it taking precedence.
        with serving("--realistic", "--max-active-queries", "3") as server:
            athena = server.client(max_pool_connections=40)
            began = time.monotonic()
            athena.list_work_groups()
            self.assertGreaterEqual(time.monotonic() - began, 0.06)
            held = [athena.start_query_execution(QueryString="SELECT 1 -- athena-local:min-run-time=20s")
                    ["QueryExecutionId"] for _ in range(3)]
            code, _, _ = error_code(lambda: athena.start_query_execution(QueryString="SELECT 1"))
            self.assertEqual(code, "TooManyRequestsException")
            # Forty stops at once: a burst of twenty is served, then twenty a second.
            codes, took = self.burst(40, lambda: athena.stop_query_execution(QueryExecutionId=held[0]))
            self.assertGreaterEqual(codes.count(None), 20, codes)
            self.assertLessEqual(codes.count(None), 20 + 20 * took + 1, codes)

    def test_flags_are_checked(self):
        cases = [
            (["--latency", "soon"], "--latency needs a duration"),
            (["--latency", "2m"], "--latency needs a duration"),
            (["--rate-limit", "GetQueryExecution"], "--rate-limit needs OPERATION=N"),
            (["--rate-limit", "GetQueryExecution=0"], "--rate-limit needs OPERATION=N"),
            (["--rate-limit", "DropEverything=5"], "not an operation of athena-local"),
            (["--max-active-queries", "-1"], "--max-active-queries needs a number"),
            (["--max-active-queries", "many"], "--max-active-queries needs a number"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for flags, message in cases:
                with self.subTest(flags=flags):
                    done = subprocess.run([EXE, "--data", tmp, *flags], capture_output=True, text=True, timeout=10)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(message, done.stderr)


def read_to_end(sock):
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


class ConnectionsTest(unittest.TestCase):
    """Idle keep-alive connections, such as a client's connection pool holds."""

    def test_idle_connections_do_not_delay_a_query(self):
        with serving() as server, contextlib.ExitStack() as idle:
            for _ in range(64):
                idle.enter_context(socket.create_connection(server.address))
            # Every call is answered before the idle connections' 5 s keep-alive time runs out,
            # which is all a server that holds a thread per idle connection would give.
            athena = server.client(connect_timeout=5, read_timeout=5)
            qid = athena.start_query_execution(QueryString="SELECT 1 AS one")["QueryExecutionId"]
            self.assertEqual(wait_for(athena, qid)["State"], "SUCCEEDED")
            rows = athena.get_query_results(QueryExecutionId=qid)["ResultSet"]["Rows"]
            self.assertEqual([[d["VarCharValue"] for d in r["Data"]] for r in rows], [["one"], ["1"]])

    def test_connections_beyond_the_limit_are_refused(self):
        with serving("--max-connections", "4") as server, contextlib.ExitStack() as held:
            first = held.enter_context(socket.create_connection(server.address, timeout=5))
            for _ in range(3):
                held.enter_context(socket.create_connection(server.address, timeout=5))
            with socket.create_connection(server.address, timeout=5) as extra:
                answer = read_to_end(extra)
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
            self.assertIn(b"at most 4 connections", answer)
            # A closed connection frees its place.
            first.close()
            athena = server.client()
            deadline = time.time() + 3
            while True:
                try:
                    athena.list_work_groups()
                    break
                except Exception:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.05)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=1)
