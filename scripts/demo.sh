# Sourced by scripts/run and scripts/playground: athena-local with its demo database, and the
# settings file of a data source pointing at it. The caller sets `work` (a private folder that
# it removes at the end) and `local_athena` (the executable), and stops $athena_pid at the end.

# Waits up to a minute for the first line that process PID writes to FILE and prints it (nothing
# when the process ends first).
demo_first_line() {
  local file=$1 pid=$2 line=""
  for _ in $(seq 1 600); do
    line=$(head -n1 "$file" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$line"
}

# Starts athena-local --demo on a free port with a fresh key pair and the extra flags given. Sets
# athena_pid, endpoint, access_key and secret_key; its log goes to $work/athena-local.log.
demo_start() {
  # A fresh key pair for this run: athena-local checks every request's signature against it and
  # the data source signs with it.
  access_key="AKIDRUN$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)"
  secret_key="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  echo "== starting athena-local --demo (the first start builds the demo database)"
  ATHENA_LOCAL_ACCESS_KEY="$access_key" ATHENA_LOCAL_SECRET_KEY="$secret_key" \
    "$local_athena" --demo --port 0 "$@" >"$work/endpoint" 2>"$work/athena-local.log" &
  athena_pid=$!
  endpoint=$(demo_first_line "$work/endpoint" "$athena_pid")
  if [ -z "$endpoint" ]; then
    echo "athena-local did not start:" >&2
    cat "$work/athena-local.log" >&2
    exit 1
  fi
  echo "athena-local at $endpoint"
}

# Writes $work/settings.json (readable by its owner only): the data source "athena-local",
# signing with the key pair, in the demo database.
demo_write_settings() {
  (umask 077 && cat >"$work/settings.json") <<EOF
{
  "pluginId": "tavolin-athena-datasource",
  "orgId": 1,
  "dataSource": {
    "id": 1,
    "uid": "athena-local",
    "name": "Athena (local)",
    "jsonData": {
      "authType": "keys",
      "defaultRegion": "us-east-1",
      "endpoint": "$endpoint",
      "catalog": "AwsDataCatalog",
      "database": "demo",
      "workgroup": "primary",
      "outputLocation": "s3://athena-local-results/"
    },
    "decryptedSecureJsonData": {"accessKey": "$access_key", "secretKey": "$secret_key"},
    "lastUpdatedMS": 0
  },
  "tavolinConfig": {},
  "user": {"login": "admin", "name": "Admin", "email": "admin@localhost", "role": "Admin"}
}
EOF
}
