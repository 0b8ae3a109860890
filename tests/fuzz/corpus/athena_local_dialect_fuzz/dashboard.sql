SELECT $__x, date_trunc('hour', ts) + INTERVAL '1' day AS t, CAST(v AS bigint), status >= 500 AS err
FROM "AwsDataCatalog".demo.requests WHERE ts BETWEEN TIMESTAMP '2024-05-01 00:00:00' AND now() - interval '30' minute -- x
