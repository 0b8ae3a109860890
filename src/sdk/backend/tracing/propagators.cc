/*
 * Moves trace identity and baggage between a Context and the headers of a carrier. Extract returns
 * a context extended with what it found, or the given one when the header is missing or unusable;
 * Inject writes nothing when the context has nothing to send. The composite runs several
 * propagators over the same carrier, and PropagatorFromText chooses which ones to build from a
 * list of names.
 */
#include "sdk/backend/tracing/propagators.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "core/text.h"

namespace tv::tracing {

namespace {

const ContextKey<Baggage>& BaggageKey() {
  static const auto* k = new ContextKey<Baggage>();
  return *k;
}

// Only the first value of a repeated header counts; a missing header and one without values both
// give null.
const std::string* First(const Carrier& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

class BaggagePropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const Carrier& carrier) const override {
    auto it = carrier.find("baggage");
    if (it == carrier.end()) return ctx;
    // Collects the members of all "baggage" values into one list, and repeated keys are kept. For
    // example "a=1;p=x, b = 2" gives (a, 1) and (b, 2).
    Baggage b;
    for (const std::string& header : it->second) {
      for (absl::string_view member : absl::StrSplit(header, ',')) {
        std::string_view m(member.data(), member.size());
        // Without a ';' find returns npos, and substr then keeps the whole member.
        std::string_view kv = m.substr(0, m.find(';'));
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = TrimSpace(kv.substr(0, eq)), v = TrimSpace(kv.substr(eq + 1));
        if (k.empty()) continue;
        b.emplace_back(std::string(k), std::string(v));
      }
    }
    // With no usable member, baggage already in ctx stays; otherwise the new list replaces it and
    // is not merged.
    if (b.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(b));
  }
  void Inject(const Context& ctx, Carrier* carrier) const override {
    Baggage b = BaggageFromContext(ctx);
    if (b.empty()) return;
    // Joins the pairs without escaping, because Extract did not decode them either.
    std::string out;
    for (const auto& [k, v] : b) {
      if (!out.empty()) out += ',';
      out += k + "=" + v;
    }
    (*carrier)["baggage"] = {out};
  }
};

// Reads up to 2 * N hex digits of either case. With N = 8, "1F" is padded with 14 zeros, so the
// last byte is 31 and the others are 0. Returns false for empty, overlong or non-hex text; out may
// then be partly written.
template <size_t N>
bool ParsePaddedHex(std::string_view s, std::array<uint8_t, N>* out) {
  if (s.empty() || s.size() > N * 2) return false;
  std::string padded(N * 2 - s.size(), '0');
  padded += absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
  for (size_t i = 0; i < N; i++) {
    int v = 0;
    for (int j = 0; j < 2; j++) {
      char c = padded[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      // The first digit becomes the high half: "a3" gives 10 << 4 | 3 = 163.
      v = v << 4 | d;
    }
    (*out)[i] = static_cast<uint8_t>(v);
  }
  return true;
}

class JaegerPropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const Carrier& carrier) const override {
    const std::string* h = First(carrier, "uber-trace-id");
    if (!h) return ctx;
    std::vector<std::string> parts = absl::StrSplit(*h, ':');
    if (parts.size() != 4) return ctx;
    SpanContext sc;
    if (!ParsePaddedHex(parts[0], &sc.trace_id) || !ParsePaddedHex(parts[1], &sc.span_id)) {
      return ctx;
    }
    std::array<uint8_t, 8> parent{};
    if (!ParsePaddedHex(parts[2], &parent)) return ctx;  // deprecated, but must be well-formed
    std::array<uint8_t, 1> flags{};
    if (parts[3].size() > 2 || !ParsePaddedHex(parts[3], &flags)) return ctx;
    // Either of the two low bits means sampled, so 1, 2 and 3 all give 1, while 4 gives 0.
    sc.flags = (flags[0] & 3) ? 1 : 0;
    sc.remote = true;
    // Padding lets an ID of "0" parse, so well-formed text must still pass this check.
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, sc);
  }
  // The parent field is written as 0. The debug bit does not survive a round trip: flags 3 come in
  // as sampled and go out as 1.
  void Inject(const Context& ctx, Carrier* carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    (*carrier)["uber-trace-id"] = {sc.TraceIDHex() + ":" + sc.SpanIDHex() +
                                   ":0:" + (sc.IsSampled() ? "1" : "0")};
  }
};

class CompositePropagator final : public Propagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<Propagator>> ps) : ps_(std::move(ps)) {}
  Context Extract(const Context& ctx, const Carrier& carrier) const override {
    Context c = ctx;
    // Each member starts from the previous result, so a member that finds nothing passes earlier
    // findings on.
    for (const auto& p : ps_) c = p->Extract(c, carrier);
    return c;
  }
  void Inject(const Context& ctx, Carrier* carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }

 private:
  std::vector<std::shared_ptr<Propagator>> ps_;
};

}  // namespace

Baggage BaggageFromContext(const Context& ctx) {
  const Baggage* b = ctx.Value(BaggageKey());
  return b ? *b : Baggage{};
}

Context ContextWithBaggage(const Context& ctx, Baggage b) {
  return ctx.WithValue(BaggageKey(), std::move(b));
}

std::shared_ptr<Propagator> NewBaggagePropagator() { return std::make_shared<BaggagePropagator>(); }
std::shared_ptr<Propagator> NewJaegerPropagator() { return std::make_shared<JaegerPropagator>(); }
std::shared_ptr<Propagator> NewCompositePropagator(std::vector<std::shared_ptr<Propagator>> ps) {
  return std::make_shared<CompositePropagator>(std::move(ps));
}

// Names must match exactly, without spaces or capitals. "w3c,,jaeger" gives a composite of two;
// one unknown name fails the whole text.
Result<std::shared_ptr<Propagator>> PropagatorFromText(const std::string& text) {
  std::vector<std::shared_ptr<Propagator>> ps;
  for (absl::string_view part : absl::StrSplit(text, ',')) {
    if (part.empty()) continue;
    if (part == "w3c") {
      ps.push_back(NewTraceContextPropagator());
    } else if (part == "jaeger") {
      ps.push_back(NewJaegerPropagator());
    } else {
      return Errorf("unsupported OpenTelemetry propagator: %s",
                    Quote(std::string_view(part.data(), part.size())));
    }
  }
  // Also reached for a text of commas only. Naming "w3c" alone does not include baggage.
  if (ps.empty()) {
    return NewCompositePropagator({NewTraceContextPropagator(), NewBaggagePropagator()});
  }
  if (ps.size() == 1) return ps.front();
  return NewCompositePropagator(std::move(ps));
}

}  // namespace tv::tracing
