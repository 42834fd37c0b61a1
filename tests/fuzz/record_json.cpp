// The hand-written record encoder against the JSON library: for any record
// (any bytes in its texts, headers and bodies) both must write the same text,
// and that text must parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "capture/record.h"
#include "core/json.h"

using namespace vantrel;

namespace {

// Up to 64 bytes of any value, shorter once the input runs low.
std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

capture::Headers HeaderTable(FuzzedDataProvider& in) {
  capture::Headers h;
  // Zero to six pairs; names may repeat.
  int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) h.emplace_back(Text(in), Text(in));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  capture::CaptureRecord r;
  r.id = Text(in);
  r.session_id = Text(in);
  r.sequence = in.ConsumeIntegral<std::int64_t>();
  // Kept non-negative; the upper bound in seconds times 1e9 still fits in int64 without overflow.
  r.timestamp = TimePoint(std::chrono::nanoseconds(
      in.ConsumeIntegralInRange<std::int64_t>(0, 4102444800LL * 1000000000LL)));
  r.method = Text(in);
  r.url = Text(in);
  r.host = Text(in);
  r.path = Text(in);
  r.protocol = Text(in);
  r.request_headers = HeaderTable(in);
  r.request_size = in.ConsumeIntegral<std::int64_t>();
  r.status_code = in.ConsumeIntegral<int>();
  r.status_text = Text(in);
  r.response_headers = HeaderTable(in);
  r.response_size = in.ConsumeIntegral<std::int64_t>();
  r.timing.dns_lookup = in.ConsumeIntegral<std::int64_t>();
  r.timing.waiting_ttfb = in.ConsumeIntegral<std::int64_t>();
  r.duration = in.ConsumeIntegral<std::int64_t>();
  r.remote_addr = Text(in);
  r.tls = in.ConsumeBool();
  // matched_rules and tags get at most one entry each.
  if (in.ConsumeBool()) r.matched_rules.push_back(Text(in));
  if (in.ConsumeBool()) r.tags.push_back(Text(in));
  r.process_name = Text(in);
  r.process_id = in.ConsumeIntegral<int>();
  r.is_tunnel = in.ConsumeBool();
  r.request_body = in.ConsumeRandomLengthString(512);
  // Takes every byte left, so it has to be the last field filled.
  r.response_body = in.ConsumeRemainingBytesAsString();

  std::string fast = capture::EncodeJSON(r);
  // The library's compact dump (no indent argument) must match the hand-written encoder byte for
  // byte.
  if (fast != DumpJSON(capture::ToJSON(r))) std::abort();
  // The shared text must also parse back as JSON.
  if (!ParseJSON(fast)) std::abort();
  return 0;
}
