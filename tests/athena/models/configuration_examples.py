"""Reads the configuration page and prints what its examples hold, as one JSON array on stdout.

Entries:
  {"where": "FILE:LINE", "kind": "settings", "jsonData": {...}, "secureJsonData": {...}}
      a ```json block with "jsonData" (and "secureJsonData"), or one data source of a ```yaml
      provisioning file, which adds "type", "name" and "uid";
  {"where": ..., "kind": "policy", "actions": [...]}
      a ```json IAM policy (a block with "Statement");
  {"where": ..., "kind": "keys", "keys": [...]}
      the keys named in the first column of the settings table (the data source's own keys);
  {"where": ..., "kind": "defaults", "table": "settings" | "http" | "host",
   "rows": [{"keys": [...], "default": "..."}]}
      each table's keys with their documented default, without backticks, surrounding double
      quotes or a remark in parentheses ("`\"default\"`" gives "default", "0 (no limit)" "0").

A ```json block may also be a plugin-host settings file ({"dataSource": {...}}), whose
"decryptedSecureJsonData" are the secrets; it adds "host_file": true.

The YAML is read with PyYAML, so the provisioning examples are checked as a host's YAML reader
sees them. Any block that does not parse, or that is none of the above, ends the script with
exit status 1 and the reason on stderr.
"""
import json
import re
import sys

import yaml


def fail(where, why):
    print(f"{where}: {why}", file=sys.stderr)
    sys.exit(1)


def settings_entry(where, ds, extra):
    entry = {"where": where, "kind": "settings"}
    entry.update(extra)
    json_data = ds.get("jsonData", {})
    secure = ds.get("secureJsonData", {})
    if not isinstance(json_data, dict) or not isinstance(secure, dict):
        fail(where, "jsonData and secureJsonData must be mappings")
    for k, v in secure.items():
        if not isinstance(v, str):
            fail(where, f"secret {k} is not a text")
    entry["jsonData"] = json_data
    entry["secureJsonData"] = secure
    return entry


def first_table(where, section):
    """The rows of the section's first table as (cells, header)."""
    lines = [l for l in section.splitlines() if l.startswith("|")]
    if len(lines) < 3:
        fail(where, "no table")
    header = [c.strip() for c in lines[0].strip("|").split("|")]
    rows = [[c.strip() for c in l.strip().strip("|").split("|")] for l in lines[2:]]
    return header, rows


def normalise_default(text):
    text = text.replace("`", "").split(" (", 1)[0].strip()
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return text


def defaults(path, text, heading, table):
    parts = text.split(heading, 1)
    if len(parts) != 2:
        fail(path, "no section " + heading)
    section = re.split(r"\n#", parts[1], maxsplit=1)[0]
    header, rows = first_table(path, section)
    if "Default" not in header:
        fail(path, heading + ": no Default column")
    col = header.index("Default")
    out = []
    for cells in rows:
        keys = re.findall(r"`([^`]+)`", cells[0])
        if keys:
            out.append({"keys": keys, "default": normalise_default(cells[col])})
    return {"where": path, "kind": "defaults", "table": table, "rows": out}


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []
    for m in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.M | re.S):
        lang, body = m.group(1), m.group(2)
        where = f"{path}:{text.count(chr(10), 0, m.start()) + 1}"
        if lang not in ("json", "yaml"):
            continue
        try:
            doc = json.loads(body) if lang == "json" else yaml.safe_load(body)
        except Exception as e:  # the parser's own message says what is wrong
            fail(where, e)
        if not isinstance(doc, dict):
            fail(where, "not an object")
        if lang == "json" and "Statement" in doc:
            actions = []
            for st in doc["Statement"]:
                a = st.get("Action", [])
                actions.extend([a] if isinstance(a, str) else a)
            out.append({"where": where, "kind": "policy", "actions": actions})
        elif lang == "json" and "jsonData" in doc:
            out.append(settings_entry(where, doc, {}))
        elif lang == "json" and isinstance(doc.get("dataSource"), dict):
            # A plugin-host settings file: the data source as the host sends it, its secrets
            # decrypted.
            ds = doc["dataSource"]
            if "secureJsonData" in ds:
                fail(where, "a plugin-host settings file writes its secrets under "
                            "decryptedSecureJsonData")
            ds = dict(ds, secureJsonData=ds.get("decryptedSecureJsonData", {}))
            out.append(settings_entry(where, ds, {"host_file": True}))
        elif lang == "yaml" and doc.get("apiVersion") == 1 and "datasources" in doc:
            for ds in doc["datasources"]:
                extra = {k: ds.get(k) for k in ("type", "name", "uid")}
                out.append(settings_entry(where, ds, extra))
        else:
            fail(where, "neither settings, a provisioning file nor a policy")

    section = text.split("## Settings (`jsonData`)", 1)
    if len(section) != 2:
        fail(path, "no settings section")
    keys = []
    # The first table of the section: the data source's own keys (not the HTTP client's below).
    for line in re.split(r"\n##", section[1], maxsplit=1)[0].splitlines():
        if line.startswith("| `"):
            keys.extend(re.findall(r"`([^`]+)`", line.split("|")[1]))
    out.append({"where": path, "kind": "keys", "keys": keys})
    out.append(defaults(path, text, "## Settings (`jsonData`)", "settings"))
    out.append(defaults(path, text, "### HTTP client keys", "http"))
    out.append(defaults(path, text, "## Host configuration keys", "host"))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
