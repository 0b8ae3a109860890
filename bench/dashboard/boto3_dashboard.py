"""A dashboard refreshed through boto3 as a Python client polls Athena: every panel's query is
started at once (botocore's standard retries take the rate quota's throttling; a start that the
active-query limit still refuses is sent again every second), its status asked
every second with GetQueryExecution until it ends, and its result read with GetQueryResults. Prints
one line per panel as it is answered: "QUERY_ID ANSWERED_MS" (ms since the epoch) or "ERROR text".

With --doubling, each query's status is asked on the doubling back-off the plugin once used (the
first time after 200 ms, then after twice the previous wait, up to 600 s) instead of every second:
the dashboard benchmark's model of that schedule.

usage: /usr/bin/python3 boto3_dashboard.py [--doubling] ENDPOINT REGION ACCESS_KEY SECRET_KEY
       DATABASE SQL...
"""
import sys
import threading
import time

import boto3
import botocore.config
import botocore.exceptions


def main():
    args = sys.argv[1:]
    doubling = bool(args) and args[0] == "--doubling"
    if doubling:
        args = args[1:]
    endpoint, region, akid, secret, database = args[0:5]
    queries = args[5:]
    client = boto3.client(
        "athena", endpoint_url=endpoint, region_name=region, aws_access_key_id=akid,
        aws_secret_access_key=secret,
        config=botocore.config.Config(retries={"mode": "standard"},
                                      max_pool_connections=len(queries)))
    out = threading.Lock()

    def panel(sql):
        try:
            while True:
                try:
                    qid = client.start_query_execution(
                        QueryString=sql, WorkGroup="primary",
                        QueryExecutionContext={"Catalog": "AwsDataCatalog",
                                               "Database": database})["QueryExecutionId"]
                    break
                except botocore.exceptions.ClientError as e:
                    if e.response["Error"]["Code"] != "TooManyRequestsException":
                        raise
                    time.sleep(1)
            wait = 0.2
            if doubling:
                time.sleep(wait)
            while True:
                state = client.get_query_execution(
                    QueryExecutionId=qid)["QueryExecution"]["Status"]["State"]
                if state in ("SUCCEEDED", "FAILED", "CANCELLED"):
                    break
                if doubling:
                    wait = min(wait * 2, 600)
                    time.sleep(wait)
                else:
                    time.sleep(1)
            if state != "SUCCEEDED":
                raise RuntimeError("query ended " + state)
            client.get_query_results(QueryExecutionId=qid)
            line = "%s %.1f" % (qid, time.time() * 1000)
        except Exception as e:  # noqa: BLE001 - every failure is the panel's answer
            line = "ERROR " + str(e).replace("\n", " ")
        with out:
            print(line, flush=True)

    threads = [threading.Thread(target=panel, args=(sql,)) for sql in queries]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
