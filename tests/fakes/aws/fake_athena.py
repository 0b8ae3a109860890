"""A stateful fake of the Athena service for fake_aws.py.

Enabled by an "athena" member in the script of fake_aws.py; requests that no scripted rule
matches are then answered here (after the signature and service-model checks of fake_aws.py).
Queries move through their scripted states, one state per GetQueryExecution call; results are
served in pages with NextToken; listings page; faults can be injected at any call.

Script member:
"athena": {
  "workgroups": {"primary": "Athena engine version 3",     # name -> effective engine version
                 "legacy": "Athena engine version 2",
                 "bare": null},                            # null: no engine version in the answer
  "catalogs": ["AwsDataCatalog"],                          # the default
  "databases": {"AwsDataCatalog": ["db1", "db2"]},
  "tables": {"AwsDataCatalog": {"db1": [
      {"Name": "t", "Columns": [{"Name": "a", "Type": "int"}], "PartitionKeys": [...]}]}},
  "list_page_size": 50,                                    # items per listing page
  "queries": [                                             # first match wins
    {"sql": "SELECT 1",                                    # exact text; or "sql_re": a regex
                                                           # (search); neither: any query
     "start_error": {"code": "InvalidRequestException", "message": "...", "status": 400},
     "states": ["QUEUED", "RUNNING", "SUCCEEDED"],         # one per poll, the last repeats
     "run_ms": 1500,                                       # instead of states: RUNNING until
                                                           # this long after the start, then
                                                           # SUCCEEDED
     "statistics": {"DataScannedInBytes": 5},              # merged into the Statistics of a
                                                           # finished query (null drops a member)
     "statement_type": "DDL",                              # StatementType (default "DML")
     "unprocessed": 1,                                     # BatchGetQueryExecution lists the ID
                                                           # as unprocessed this often first
     "reason": "text",                                     # StateChangeReason of FAILED/CANCELLED
     "error_category": 2,                                  # AthenaError of a FAILED query
     "columns": [{"Name": "a", "Type": "bigint"}],         # completed to full ColumnInfo
     "rows": [["1", null]],                                # null: a missing value
     "header": true,                                       # first page starts with the names
     "page_size": 1000,                                    # rows per page, the header included
     "update_count": 12,                                   # UpdateCount on every page
     "pages": [{...page...}, ...],                         # instead of columns/rows: raw pages,
                                                           # NextToken added unless present
     "output_location": "s3://other/dir/",                 # this query's output location (over
                                                           # the request's and the default);
                                                           # null: none, as for a workgroup with
                                                           # managed query results
     "encryption_option": "CSE_KMS",                       # ResultConfiguration's
                                                           # EncryptionConfiguration
     "object": "raw text"}                                 # its result object instead of the
                                                           # CSV of its rows (or {"body_hex":
                                                           # "..."}), say malformed CSV
  ],
  "output_location": "s3://fake-results/",                 # the default; a query's results are
                                                           # at <location><QueryExecutionId>.csv
                                                           # (a missing final "/" is added)
  "objects": {"s3://fake-results/x.csv": "raw text",       # further S3 objects, or replacements
              "s3://fake-results/y.csv": {"body_hex": "ff00"}},  # of the queries' own
  "bucket_regions": {"fake-results": "eu-west-1"},         # a bucket's region (default: requests
                                                           # signed for any region are served)
  "region_error": "redirect",                              # a request signed for another region
                                                           # than its bucket's: "redirect" (301
                                                           # PermanentRedirect with the header
                                                           # x-amz-bucket-region) or "malformed"
                                                           # (400 AuthorizationHeaderMalformed
                                                           # naming the region in <Region>)
  "faults": [                                              # checked before the state machine
    {"target": "GetQueryResults", "calls": [2],            # 1-based call numbers of that
                                                           # operation ("*": every operation)
     "error": {"code": "ThrottlingException", "message": "Rate exceeded", "status": 400}},
    {"target": "StartQueryExecution", "calls": [1], "drop": true},  # close without answering
    {"target": "StartQueryExecution", "drop": true, "after": true},  # the same once the request
                                                           # was carried out: the answer is lost
    {"target": "GetQueryResults", "sql_re": "FROM big",    # only requests about such queries
                                                           # (a batch: about any query it names,
                                                           # one SQL text per line)
     "page": 2,                                            # 0-based page that is asked for
     "times": 2,                                           # fires this often per query, then
                                                           # lets the request through
     "error": {"code": "InternalServerException", "status": 500}},
    {"target": "GetQueryResults", "delay_ms": 200},        # neither error nor drop: the usual
                                                           # answer, sent after the delay
    {"target": "GetQueryResults", "truncate": true},       # the usual answer cut off halfway
                                                           # through its body, then closed
    {"target": "GetObject", "range_start": 1048576,        # S3 requests ("GetObject",
                                                           # "HeadObject"): "sql_re" matches the
                                                           # query whose result the object is;
                                                           # "range_start" fires only on a GET
                                                           # whose range starts at that byte (no
                                                           # Range header: byte 0)
     "error": {"code": "AccessDenied", "message": "Access Denied", "status": 403}}
                                                           # errors in S3's XML form (no
                                                           # "error" nor other effect: 503
                                                           # SlowDown); "calls", "times",
                                                           # "delay_ms" (that request alone
                                                           # waits), "drop" and "truncate" work
                                                           # as for Athena
  ]
}

A finished query's answers carry Statistics (DataScannedInBytes 1048576 + 1, engine 1200 ms,
queue 30 ms, planning 40 ms, service processing 20 ms, total 1290 ms, ResultReuseInformation
false) unless the plan changes them. GetQueryExecution and BatchGetQueryExecution move a query's
states alike, and carry ResultConfiguration.OutputLocation: the query's "output_location" when
the plan has one, else the location of the request's ResultConfiguration, else the default.

S3 objects (served by fake_aws.py with GET and HEAD, path-style): a SUCCEEDED DML query's result
is the object at its output location, the CSV that the service writes: a header row of the column
names, then one line per row, each line ended by "\n"; every field double-quoted with inner
quotes doubled, a missing value (null) an empty unquoted field, UTF-8. The rows are the plan's
"rows"; from raw "pages", the pages' rows without the first page's header row (dropped when
"header" is true, or when it is absent and the first row repeats the column names). Queries that
have not succeeded and DDL or UTILITY queries have no object. The buckets are those of the
output locations, of "objects" and of "bucket_regions"; others are NoSuchBucket. A "Range" of
"bytes=A-B", "bytes=A-" or "bytes=-N" gets 206 with Content-Range, one that starts beyond the end
416 InvalidRange; a Range header of another form is ignored (200 and the whole object), as S3
does.

Answers use the service's error codes: InvalidRequestException for unknown query IDs, bad
tokens, unfinished queries and unknown workgroups; MetadataException for unknown catalogs,
databases and tables. A StartQueryExecution repeated with the same ClientRequestToken gives the
same query. StopQueryExecution cancels a query that has not finished.
"""

import copy
import re
import threading
import time
import uuid

_STATISTICS = {"DataScannedInBytes": 1048577, "EngineExecutionTimeInMillis": 1200,
               "QueryQueueTimeInMillis": 30, "QueryPlanningTimeInMillis": 40,
               "ServiceProcessingTimeInMillis": 20, "TotalExecutionTimeInMillis": 1290,
               "ResultReuseInformation": {"ReusedPreviousResult": False}}


def _error(code, message, status=400):
    return {"error": {"code": code, "message": message, "status": status}}


def _column_info(col):
    info = {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": col["Name"],
            "Label": col["Name"], "Type": col.get("Type", "varchar"), "Precision": 0, "Scale": 0,
            "Nullable": "UNKNOWN", "CaseSensitive": True}
    info.update({k: v for k, v in col.items() if k not in ("Name", "Type")})
    return info


def _row(values):
    return {"Data": [{} if v is None else {"VarCharValue": v} for v in values]}


def _csv(names, rows):
    """The CSV text of a result as the service writes it to S3."""
    def field(v):
        if v is None:
            return ""
        v = v if isinstance(v, str) else str(v)
        return '"' + v.replace('"', '""') + '"'
    lines = [",".join(field(v) for v in names)]
    lines += [",".join(field(v) for v in r) for r in rows]
    return ("".join(line + "\n" for line in lines)).encode("utf-8")


def _raw_object(raw):
    """A scripted object: a text, or {"body_hex": "..."} for any bytes."""
    if isinstance(raw, dict):
        if "body_hex" in raw:
            return bytes.fromhex(raw["body_hex"])
        raw = raw.get("body", "")
    return str(raw).encode("utf-8")


def _location_prefix(location):
    """A location as the prefix of the objects under it: "s3://b/dir" -> "s3://b/dir/"."""
    if location is None:
        return None
    return location if location.endswith("/") else location + "/"


def split_s3_url(url):
    """"s3://bucket/key" -> ("bucket", "key"), or None when it is not such a URL."""
    if not isinstance(url, str) or not url.startswith("s3://"):
        return None
    bucket, _, key = url[len("s3://"):].partition("/")
    return (bucket, key) if bucket else None


def parse_range(header, total):
    """The bytes a Range header asks for: ("all", None), ("range", (first, last)) or
    ("unsatisfiable", first). Forms other than one "bytes=A-B", "bytes=A-" or "bytes=-N" are
    ignored, as S3 does."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", header or "")
    if not m or (not m.group(1) and not m.group(2)):
        return "all", None
    if m.group(1):
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else total - 1
        if m.group(2) and last < first:
            return "all", None
        if first >= total:
            return "unsatisfiable", first
        return "range", (first, min(last, total - 1))
    n = int(m.group(2))
    if n == 0 or total == 0:
        return "unsatisfiable", None
    return "range", (max(total - n, 0), total - 1)


_S3_MESSAGES = {
    "NoSuchKey": "The specified key does not exist.",
    "NoSuchBucket": "The specified bucket does not exist",
    "AccessDenied": "Access Denied",
    "SlowDown": "Please reduce your request rate.",
    "InternalError": "We encountered an internal error. Please try again.",
    "InvalidRange": "The requested range is not satisfiable",
}


def s3_error(code, status, message=None, **members):
    """An S3 error answer for fake_aws.py: XML members beyond Code and Message in "members"."""
    if message is None:
        message = _S3_MESSAGES.get(code, "")
    return {"s3_error": {"code": code, "message": message, "status": status,
                         "members": members}}


class Query:
    def __init__(self, qid, sql, plan, params):
        self.id = qid
        self.sql = sql
        self.plan = plan
        self.params = params
        self.polls = 0
        self.cancelled = False
        self.started = time.monotonic()
        self.unprocessed = int(plan.get("unprocessed", 0))
        self.location = None  # where the result is written ("s3://b/p/<id>.csv"), or None
        self._csv = None

    def has_object(self):
        return (self.location is not None and self.plan.get("statement_type", "DML") == "DML"
                and self.state() == "SUCCEEDED")

    def csv(self):
        """The object the service writes for the result (made once: ranged reads of a large
        result ask for it many times)."""
        if self._csv is None:
            self._csv = self._make_csv()
        return self._csv

    def _make_csv(self):
        if "object" in self.plan:
            return _raw_object(self.plan["object"])
        if "pages" not in self.plan:
            names = [c["Name"] for c in self.plan.get("columns", [])]
            return _csv(names, self.plan.get("rows", []))
        pages = self.plan["pages"] or [{}]
        rows = []
        for page in pages:
            for r in page.get("ResultSet", {}).get("Rows", []):
                rows.append([d.get("VarCharValue") for d in r.get("Data", [])])
        info = pages[0].get("ResultSet", {}).get("ResultSetMetadata", {}).get("ColumnInfo", [])
        names = [c.get("Name", c.get("Label", "")) for c in info]
        header = self.plan.get("header")
        if rows and (header or (header is None and (not names or rows[0] == names))):
            first = rows.pop(0)
            names = names or first
        return _csv(names, rows)

    def state(self):
        if self.cancelled:
            return "CANCELLED"
        if "run_ms" in self.plan:
            done = (time.monotonic() - self.started) * 1000 >= self.plan["run_ms"]
            return "SUCCEEDED" if done else "RUNNING"
        states = self.plan.get("states") or ["SUCCEEDED"]
        return states[min(max(self.polls - 1, 0), len(states) - 1)]

    def poll(self):
        if not self.cancelled:
            self.polls += 1
        return self.state()

    def pages(self):
        if "pages" in self.plan:
            return copy.deepcopy(self.plan["pages"])
        columns = [_column_info(c) for c in self.plan.get("columns", [])]
        rows = [_row(r) for r in self.plan.get("rows", [])]
        if self.plan.get("header", True) and columns:
            rows.insert(0, _row([c["Name"] for c in columns]))
        size = max(int(self.plan.get("page_size", 1000)), 1)
        chunks = [rows[i:i + size] for i in range(0, len(rows), size)] or [[]]
        out = []
        for chunk in chunks:
            page = {"ResultSet": {"Rows": chunk, "ResultSetMetadata": {"ColumnInfo": columns}}}
            if "update_count" in self.plan:
                page["UpdateCount"] = self.plan["update_count"]
            out.append(page)
        return out


class Athena:
    def __init__(self):
        self.lock = threading.Lock()
        self.load(None)

    def load(self, conf):
        with self.lock:
            self.conf = conf
            self.queries = {}
            self.tokens = {}
            self.calls = {}
            self.hits = {}
            self.count = 0
            self.locations = {}  # "s3://bucket/key" of a query's result -> its ID

    def enabled(self):
        with self.lock:
            return self.conf is not None

    def handle(self, operation, params):
        """The answer to one request: a response dict as fake_aws.py renders it, or None when
        this fake is not enabled."""
        with self.lock:
            if self.conf is None:
                return None
            n = self.calls.get(operation, 0) + 1
            self.calls[operation] = n
            p = params or {}
            about = p.get("QueryExecutionId", "") or " ".join(p.get("QueryExecutionIds", []))
            answer, delay, truncate, drop_after = self._sort_faults(self._faults_for(
                operation, n, self._sql_of(p), about,
                lambda f: "page" not in f or self._page_index(p) == f["page"]), True)
            if answer is not None and answer.get("drop"):
                return {"drop": True, "delay_ms": answer.get("delay_ms", 0)}
            if answer is not None:
                return {"error": answer.get("error", {"code": "ThrottlingException",
                                                      "message": "Rate exceeded"}),
                        "delay_ms": answer.get("delay_ms", 0)}
            method = getattr(self, "_" + operation, None)
            if method is None:
                return _error("InvalidRequestException", "operation %s is not served" % operation)
            out = method(params or {})
            if drop_after:
                return {"drop": True, "delay_ms": delay}
            if delay:
                out["delay_ms"] = delay
            if truncate:
                out["truncate"] = True
            return out

    # ---- S3 ----

    def _buckets(self):
        """The buckets that exist: those of the output locations, "objects" and
        "bucket_regions"."""
        urls = [self.conf.get("output_location", "s3://fake-results/")]
        urls += [plan.get("output_location") for plan in self.conf.get("queries", [])]
        urls += list(self.locations) + list(self.conf.get("objects", {}))
        out = set(self.conf.get("bucket_regions", {}))
        for url in urls:
            parts = split_s3_url(url)
            if parts:
                out.add(parts[0])
        return out

    def s3_bucket(self, bucket):
        """(exists, region, region_error) of a bucket; region None: any region is served."""
        with self.lock:
            if self.conf is None or bucket not in self._buckets():
                return False, None, None
            return (True, self.conf.get("bucket_regions", {}).get(bucket),
                    self.conf.get("region_error", "redirect"))

    def _s3_lookup(self, url):
        """(object bytes or None, the query it belongs to or None)."""
        qid = self.locations.get(url)
        q = self.queries.get(qid) if qid else None
        raw = self.conf.get("objects", {}).get(url)
        if raw is not None:
            return _raw_object(raw), q
        if q is not None and q.has_object():
            return q.csv(), q
        return None, q

    def s3_object(self, operation, bucket, key, range_header):
        """The answer to a GetObject or HeadObject of an existing bucket: a dict with either
        "s3_error", "drop", or "object" (bytes), "range" ((first, last) or None) and "truncate";
        with "delay_ms" for fake_aws.py to wait outside the lock."""
        url = "s3://%s/%s" % (bucket, key)
        with self.lock:
            n = self.calls.get(operation, 0) + 1
            self.calls[operation] = n
            body, q = self._s3_lookup(url)
            kind, span = ("all", None) if body is None else parse_range(range_header,
                                                                       len(body))
            if operation != "GetObject":
                start = None
            elif kind == "range":
                start = span[0]
            elif kind == "all" and not (range_header or "").strip():
                start = 0
            else:
                m = re.match(r"\s*bytes=(\d+)-", range_header or "")
                start = int(m.group(1)) if m else None
            answer, delay, truncate, _ = self._sort_faults(self._faults_for(
                operation, n, q.sql if q else "", q.id if q else url,
                lambda f: "range_start" not in f or f["range_start"] == start), False)
            if answer is not None and answer.get("drop"):
                return {"drop": True, "delay_ms": answer.get("delay_ms", 0)}
            if answer is not None:
                err = answer.get("error", {"code": "SlowDown", "status": 503})
                code = err.get("code", "SlowDown")
                members = {"Key": key} if code == "NoSuchKey" else {}
                out = s3_error(code, err.get("status", 400), err.get("message"), **members)
                out["delay_ms"] = answer.get("delay_ms", 0)
                return out
            if body is None:
                out = s3_error("NoSuchKey", 404, Key=key)
            elif kind == "unsatisfiable":
                out = s3_error("InvalidRange", 416, RangeRequested=range_header.strip(),
                               ActualObjectSize=str(len(body)))
                out["s3_error"]["headers"] = {"Content-Range": "bytes */%d" % len(body)}
            else:
                out = {"object": body, "range": span, "truncate": truncate}
            out["delay_ms"] = delay
            return out

    @staticmethod
    def _sort_faults(faults, drop_after_allowed):
        """What the faults that fire on a request do, in order: the first one that answers by
        itself (a dropped connection or an error; None when none does), the longest delay and
        whether the usual answer is truncated, or (drop_after_allowed) dropped once the request
        was carried out. Faults after the answering one are not looked at."""
        delay, truncate, drop_after = 0, False, False
        for fault in faults:
            if drop_after_allowed and fault.get("drop") and fault.get("after"):
                drop_after = True
                continue
            if fault.get("drop"):
                return fault, delay, truncate, drop_after
            if fault.get("truncate"):
                truncate = True
                continue
            if "error" not in fault and "delay_ms" in fault:
                delay = max(delay, fault["delay_ms"])
                continue
            return fault, delay, truncate, drop_after
        return None, delay, truncate, drop_after

    def _faults_for(self, operation, n, sql, about, accept):
        """The scripted faults that fire on a request, in order: call n of the operation, about
        the query text sql (a fault with "times" counts its firings per `about`), and accepted
        by the caller's own test of the fault."""
        for i, fault in enumerate(self.conf.get("faults", [])):
            if fault.get("target") not in (operation, "*"):
                continue
            calls = fault.get("calls", [fault["call"]] if "call" in fault else None)
            if calls is not None and n not in calls:
                continue
            if "sql_re" in fault and not re.search(fault["sql_re"], sql, re.M):
                continue
            if not accept(fault):
                continue
            if "times" in fault:
                hit = (i, about)
                if self.hits.get(hit, 0) >= fault["times"]:
                    continue
                self.hits[hit] = self.hits.get(hit, 0) + 1
            yield fault

    def _sql_of(self, p):
        """The text of the query a request is about ("" when none is known)."""
        if "QueryString" in p:
            return p["QueryString"]
        ids = p.get("QueryExecutionIds") or [p.get("QueryExecutionId", "")]
        # A batch is about every query it names: one SQL text per line.
        return "\n".join(self.queries[i].sql for i in ids if i in self.queries)

    @staticmethod
    def _page_index(p):
        """The 0-based page a GetQueryResults request asks for (-1 when its token is unusable)."""
        key = p.get("NextToken")
        if key is None:
            return 0
        try:
            return int(key.rsplit("/", 1)[1])
        except (ValueError, IndexError):
            return -1

    # ---- queries ----

    def _plan_for(self, sql):
        for plan in self.conf.get("queries", []):
            if "sql" in plan and plan["sql"] != sql:
                continue
            if "sql_re" in plan and not re.search(plan["sql_re"], sql):
                continue
            return plan
        return None

    def _StartQueryExecution(self, p):
        sql = p.get("QueryString", "")
        token = p.get("ClientRequestToken")
        if token and token in self.tokens:
            return {"json": {"QueryExecutionId": self.tokens[token]}}
        plan = self._plan_for(sql)
        if plan is None:
            return _error("InvalidRequestException", "no scripted query for %r" % sql)
        if "start_error" in plan:
            e = plan["start_error"]
            return _error(e.get("code", "InvalidRequestException"), e.get("message", ""),
                          e.get("status", 400))
        wg = p.get("WorkGroup")
        if wg is not None and wg not in self.conf.get("workgroups", {"primary": None}):
            return _error("InvalidRequestException", "WorkGroup %s is not found." % wg)
        self.count += 1
        qid = "%08d-%s" % (self.count, uuid.uuid4())
        q = Query(qid, sql, plan, p)
        if "output_location" in plan:
            prefix = _location_prefix(plan["output_location"])
        elif "OutputLocation" in (p.get("ResultConfiguration") or {}):
            prefix = _location_prefix(p["ResultConfiguration"]["OutputLocation"])
        else:
            prefix = _location_prefix(self.conf.get("output_location", "s3://fake-results/"))
        if prefix is not None:
            q.location = prefix + qid + ".csv"
            self.locations[q.location] = qid
        self.queries[qid] = q
        if token:
            self.tokens[token] = qid
        return {"json": {"QueryExecutionId": qid}}

    def _query(self, p):
        q = self.queries.get(p.get("QueryExecutionId", ""))
        if q is None:
            return None, _error("InvalidRequestException",
                                "QueryExecution %s was not found" % p.get("QueryExecutionId"))
        return q, None

    def _execution(self, q):
        state = q.poll()
        status = {"State": state, "SubmissionDateTime": 1714567890.0}
        if state in ("FAILED", "CANCELLED"):
            if "reason" in q.plan:
                status["StateChangeReason"] = q.plan["reason"]
            if state == "FAILED" and "error_category" in q.plan:
                status["AthenaError"] = {"ErrorCategory": q.plan["error_category"],
                                         "ErrorType": 1000, "Retryable": False,
                                         "ErrorMessage": q.plan.get("reason", "")}
        out = {"QueryExecutionId": q.id, "Query": q.sql,
               "StatementType": q.plan.get("statement_type", "DML"),
               "WorkGroup": q.params.get("WorkGroup", "primary"), "Status": status}
        if q.location is not None:
            out["ResultConfiguration"] = {"OutputLocation": q.location}
        if "encryption_option" in q.plan:
            out.setdefault("ResultConfiguration", {})["EncryptionConfiguration"] = {
                "EncryptionOption": q.plan["encryption_option"]}
        if state in ("SUCCEEDED", "FAILED", "CANCELLED"):
            stats = copy.deepcopy(_STATISTICS)
            stats.update(q.plan.get("statistics", {}))
            out["Statistics"] = {k: v for k, v in stats.items() if v is not None}
        return out

    def _GetQueryExecution(self, p):
        q, err = self._query(p)
        if err:
            return err
        return {"json": {"QueryExecution": self._execution(q)}}

    def _BatchGetQueryExecution(self, p):
        found, unprocessed = [], []
        for qid in p.get("QueryExecutionIds", []):
            q = self.queries.get(qid)
            if q is None:
                unprocessed.append({"QueryExecutionId": qid, "ErrorCode": "INVALID_INPUT",
                                    "ErrorMessage": "QueryExecution %s was not found" % qid})
            elif q.unprocessed > 0:
                q.unprocessed -= 1
                unprocessed.append({"QueryExecutionId": qid, "ErrorCode": "INTERNAL_ERROR",
                                    "ErrorMessage": "try again"})
            else:
                found.append(self._execution(q))
        return {"json": {"QueryExecutions": found, "UnprocessedQueryExecutionIds": unprocessed}}

    def _StopQueryExecution(self, p):
        q, err = self._query(p)
        if err:
            return err
        if q.state() not in ("SUCCEEDED", "FAILED", "CANCELLED"):
            q.cancelled = True
        return {"json": {}}

    def _GetQueryResults(self, p):
        q, err = self._query(p)
        if err:
            return err
        state = q.state()
        if state != "SUCCEEDED":
            return _error("InvalidRequestException",
                          "Query has not yet finished. Current state: %s" % state)
        pages = q.pages()
        index = 0
        if "NextToken" in p:
            key = p["NextToken"]
            if not key.startswith(q.id + "/"):
                return _error("InvalidRequestException", "Invalid NextToken")
            try:
                index = int(key[len(q.id) + 1:])
            except ValueError:
                return _error("InvalidRequestException", "Invalid NextToken")
            if index <= 0 or index >= len(pages):
                return _error("InvalidRequestException", "Invalid NextToken")
        page = pages[index]
        if "NextToken" not in page and index + 1 < len(pages):
            page["NextToken"] = "%s/%d" % (q.id, index + 1)
        return {"json": page}

    # ---- listings ----

    def _page(self, p, items, key):
        size = max(int(self.conf.get("list_page_size", 50)), 1)
        start = 0
        if "NextToken" in p:
            try:
                start = int(p["NextToken"].split(":", 1)[1])
            except (ValueError, IndexError):
                return _error("InvalidRequestException", "Invalid NextToken")
        out = {key: items[start:start + size]}
        if start + size < len(items):
            out["NextToken"] = "%s:%d" % (key, start + size)
        return {"json": out}

    def _ListDataCatalogs(self, p):
        names = self.conf.get("catalogs", ["AwsDataCatalog"])
        return self._page(p, [{"CatalogName": n, "Type": "GLUE"} for n in names],
                          "DataCatalogsSummary")

    def _ListWorkGroups(self, p):
        groups = self.conf.get("workgroups", {"primary": None})
        items = [{"Name": n, "State": "ENABLED"} for n in groups]
        return self._page(p, items, "WorkGroups")

    def _GetWorkGroup(self, p):
        name = p.get("WorkGroup", "")
        groups = self.conf.get("workgroups", {"primary": None})
        if name not in groups:
            return _error("InvalidRequestException", "WorkGroup %s is not found." % name)
        conf = {}
        if groups[name] is not None:
            conf["EngineVersion"] = {"SelectedEngineVersion": "AUTO",
                                     "EffectiveEngineVersion": groups[name]}
        return {"json": {"WorkGroup": {"Name": name, "State": "ENABLED", "Configuration": conf}}}

    def _databases(self, catalog):
        dbs = self.conf.get("databases", {})
        if catalog not in dbs:
            return None, _error("MetadataException", "Catalog %s not found" % catalog)
        return dbs[catalog], None

    def _ListDatabases(self, p):
        names, err = self._databases(p.get("CatalogName", ""))
        if err:
            return err
        return self._page(p, [{"Name": n} for n in names], "DatabaseList")

    def _tables(self, p):
        catalog, database = p.get("CatalogName", ""), p.get("DatabaseName", "")
        names, err = self._databases(catalog)
        if err:
            return None, err
        if database not in names:
            return None, _error("MetadataException", "Database %s not found" % database)
        return self.conf.get("tables", {}).get(catalog, {}).get(database, []), None

    @staticmethod
    def _table(t):
        out = {"Name": t["Name"], "TableType": "EXTERNAL_TABLE",
               "Columns": t.get("Columns", []), "PartitionKeys": t.get("PartitionKeys", [])}
        return out

    def _ListTableMetadata(self, p):
        tables, err = self._tables(p)
        if err:
            return err
        return self._page(p, [self._table(t) for t in tables], "TableMetadataList")

    def _GetTableMetadata(self, p):
        tables, err = self._tables(p)
        if err:
            return err
        for t in tables:
            if t["Name"] == p.get("TableName"):
                return {"json": {"TableMetadata": self._table(t)}}
        return _error("MetadataException", "Table %s not found" % p.get("TableName"))


STATE = Athena()
