"""Pages through a finished Athena result with boto3 (GetQueryResults, default page size) and
prints one JSON line: the client CPU time and wall time of the paging loop alone (building the
client is outside it), the pages and the rows. Nothing is converted: each page is parsed by the
SDK into its dicts, the rows are counted and the page is dropped.

usage: /usr/bin/python3 boto3_pager.py ENDPOINT REGION ACCESS_KEY SECRET_KEY QUERY_ID
"""
import json
import sys
import time

import boto3
import botocore.config


def main():
    endpoint, region, akid, secret, qid = sys.argv[1:6]
    client = boto3.client(
        "athena",
        endpoint_url=endpoint,
        region_name=region,
        aws_access_key_id=akid,
        aws_secret_access_key=secret,
        config=botocore.config.Config(retries={"max_attempts": 1}),
    )
    pages = rows = 0
    cpu0, wall0 = time.process_time(), time.perf_counter()
    kwargs = {"QueryExecutionId": qid}
    while True:
        page = client.get_query_results(**kwargs)
        pages += 1
        rows += len(page["ResultSet"]["Rows"])
        token = page.get("NextToken")
        if not token:
            break
        kwargs["NextToken"] = token
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    print(json.dumps({"cpu_s": cpu, "wall_s": wall, "pages": pages, "rows": rows}))


if __name__ == "__main__":
    main()
