#!/usr/bin/python3
"""A local OTLP/gRPC trace collector for tests.

The message classes are built at run time from a descriptor set (protoc --descriptor_set_out
--include_imports) with the protobuf runtime's own decoder, and the gRPC server is Python's
grpcio, so spans are decoded independently of the plugin's C++ code.

Usage: collector.py DESCRIPTOR_SET OUT_FILE
Prints the listening port on the first line of standard output, then serves until killed.
Every received span is appended to OUT_FILE as one JSON object per line:
  {"traceId", "spanId", "parentSpanId" (hex), "name", "kind" (enum name), "attributes" {k: v},
   "status": {"code", "message"}, "events": [names], "scope", "resource" {k: v}}
"""
import json
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def load_classes(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    def cls(name):
        return message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName(name))
    return (cls("opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest"),
            cls("opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse"),
            pool)


def any_value(v):
    kind = v.WhichOneof("value")
    if kind is None:
        return None
    if kind == "array_value":
        return [any_value(x) for x in v.array_value.values]
    if kind == "kvlist_value":
        return {kv.key: any_value(kv.value) for kv in v.kvlist_value.values}
    if kind == "bytes_value":
        return v.bytes_value.hex()
    return getattr(v, kind)


def attrs(kvs):
    return {kv.key: any_value(kv.value) for kv in kvs}


def main():
    request_cls, response_cls, pool = load_classes(sys.argv[1])
    out_path = sys.argv[2]
    span_desc = pool.FindMessageTypeByName("opentelemetry.proto.trace.v1.Span")
    kind_names = {v.number: v.name for v in span_desc.enum_types_by_name["SpanKind"].values}
    status_desc = pool.FindMessageTypeByName("opentelemetry.proto.trace.v1.Status")
    code_names = {v.number: v.name for v in status_desc.enum_types_by_name["StatusCode"].values}
    lock = threading.Lock()

    def export(raw, context):
        req = request_cls.FromString(raw)
        lines = []
        for rs in req.resource_spans:
            resource = attrs(rs.resource.attributes)
            for ss in rs.scope_spans:
                for s in ss.spans:
                    lines.append(json.dumps({
                        "traceId": s.trace_id.hex(),
                        "spanId": s.span_id.hex(),
                        "parentSpanId": s.parent_span_id.hex(),
                        "traceState": s.trace_state,
                        "name": s.name,
                        "kind": kind_names.get(s.kind, str(s.kind)),
                        "start": s.start_time_unix_nano,
                        "end": s.end_time_unix_nano,
                        "attributes": attrs(s.attributes),
                        "status": {"code": code_names.get(s.status.code, str(s.status.code)),
                                   "message": s.status.message},
                        "events": [e.name for e in s.events],
                        "scope": ss.scope.name,
                        "resource": resource,
                    }))
        with lock:
            with open(out_path, "a") as f:
                for line in lines:
                    f.write(line + "\n")
        return response_cls().SerializeToString()

    handler = grpc.method_handlers_generic_handler(
        "opentelemetry.proto.collector.trace.v1.TraceService",
        {"Export": grpc.unary_unary_rpc_method_handler(
            export, request_deserializer=None, response_serializer=None)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
