#include "capture/record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/strings.h"

namespace vantrel::capture {

std::vector<std::string_view> HeaderValues(const Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : h)
    if (k == name) out.emplace_back(v);
  return out;
}

std::vector<std::string_view> HeaderValues(const PackedHeaders& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto [k, v] : h)
    if (k == name) out.emplace_back(v);
  return out;
}

namespace {

// Header entries ordered by name (bytewise), entries of one name in stored
// order. Small tables stay on the stack: this runs for every broadcast.
class SortedHeaders {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  explicit SortedHeaders(const PackedHeaders& h) {
    n_ = h.size();
    if (n_ > kInline) heap_.resize(n_);
    Entry* e = data();
    for (const Entry entry : h) *e++ = entry;
    std::stable_sort(data(), data() + n_,
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  std::size_t size() const { return n_; }
  const Entry& operator[](std::size_t i) const { return data()[i]; }

 private:
  static constexpr std::size_t kInline = 64;
  Entry* data() { return n_ > kInline ? heap_.data() : inline_.data(); }
  const Entry* data() const { return n_ > kInline ? heap_.data() : inline_.data(); }

  std::size_t n_;
  std::array<Entry, kInline> inline_;
  std::vector<Entry> heap_;
};

OrderedJson HeadersJSON(const PackedHeaders& h) {
  OrderedJson obj = OrderedJson::object();
  SortedHeaders sorted(h);
  for (std::size_t i = 0; i < sorted.size();) {
    const std::string_view name = sorted[i].first;
    OrderedJson values = OrderedJson::array();
    for (; i < sorted.size() && sorted[i].first == name; ++i)
      values.push_back(SanitizeUTF8(sorted[i].second));
    obj[SanitizeUTF8(name)] = std::move(values);
  }
  return obj;
}

OrderedJson TextList(const StringList& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(SanitizeUTF8(s));
  return a;
}

}  // namespace

OrderedJson ToJSON(const CaptureRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = SanitizeUTF8(r.id);
  j["session_id"] = SanitizeUTF8(r.session_id);
  j["sequence"] = r.sequence;
  j["timestamp"] = FormatRFC3339Nano(r.timestamp);
  j["method"] = SanitizeUTF8(r.method);
  j["url"] = SanitizeUTF8(r.url);
  j["host"] = SanitizeUTF8(r.host);
  j["path"] = SanitizeUTF8(r.path);
  j["protocol"] = SanitizeUTF8(r.protocol);
  j["request_headers"] = HeadersJSON(r.request_headers);
  if (!r.request_body.empty()) j["request_body"] = SanitizeUTF8(r.request_body);
  j["request_size"] = r.request_size;
  j["status_code"] = r.status_code;
  j["status_text"] = SanitizeUTF8(r.status_text);
  j["response_headers"] = HeadersJSON(r.response_headers);
  if (!r.response_trailers.empty()) j["response_trailers"] = HeadersJSON(r.response_trailers);
  if (!r.response_body.empty()) j["response_body"] = SanitizeUTF8(r.response_body);
  j["response_size"] = r.response_size;
  OrderedJson t = OrderedJson::object();
  t["dns_lookup"] = r.timing.dns_lookup;
  t["tcp_connect"] = r.timing.tcp_connect;
  t["tls_handshake"] = r.timing.tls_handshake;
  t["request_sent"] = r.timing.request_sent;
  t["waiting_ttfb"] = r.timing.waiting_ttfb;
  t["content_download"] = r.timing.content_download;
  j["timing"] = std::move(t);
  j["duration"] = r.duration;
  j["remote_addr"] = SanitizeUTF8(r.remote_addr);
  j["tls"] = r.tls;
  if (!r.matched_rules.empty()) j["matched_rules"] = TextList(r.matched_rules);
  if (!r.tags.empty()) j["tags"] = TextList(r.tags);
  if (!r.process_name.empty()) j["process_name"] = SanitizeUTF8(r.process_name);
  if (r.process_id != 0) j["process_id"] = r.process_id;
  if (r.is_tunnel) j["is_tunnel"] = true;
  return j;
}

namespace {

// Bytes the string encoder must look at: controls, '"', '\\', '<', '>', '&'
// (escaped) and every byte of a multi-byte sequence (validated; U+2028/9 are
// escaped). Everything else is copied as it is.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> c{};
  for (int i = 0; i < 0x20; ++i) c[i] = true;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = true;
  for (int i = 0x80; i < 0x100; ++i) c[i] = true;
  return c;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

#if defined(__SSE2__)
// Bit k set when byte k of s[0, 16) is special.
inline unsigned SpecialMask16(const unsigned char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Signed compare: below 0x20 are the controls and, read as negative, every byte >= 0x80.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#else
inline unsigned SpecialMask16(const unsigned char* s) {
  unsigned m = 0;
  for (int k = 0; k < 16; ++k) m |= static_cast<unsigned>(kSpecial[s[k]]) << k;
  return m;
}
#endif

// Index of the first special byte at or after i (n when there is none).
inline std::size_t SkipPlain(const unsigned char* s, std::size_t i, std::size_t n) {
  for (; i + 16 <= n; i += 16)
    if (const unsigned mask = SpecialMask16(s + i))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  while (i < n && !kSpecial[s[i]]) ++i;
  return i;
}

// What a special byte becomes when it is not the start of a valid multi-byte
// sequence: the ASCII escapes, and U+FFFD for bytes that can never start one
// (continuation bytes, C0, C1, F5 to FF).
struct Escape {
  char text[8];
  std::uint8_t len;
};
constexpr std::array<Escape, 256> kEscape = [] {
  std::array<Escape, 256> e{};
  for (int c = 0; c < 0x80; ++c) e[c] = {{static_cast<char>(c)}, 1};
  for (int c = 0; c < 0x20; ++c)
    e[c] = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]}, 6};
  e['\b'] = {{'\\', 'b'}, 2};
  e['\t'] = {{'\\', 't'}, 2};
  e['\n'] = {{'\\', 'n'}, 2};
  e['\f'] = {{'\\', 'f'}, 2};
  e['\r'] = {{'\\', 'r'}, 2};
  e['"'] = {{'\\', '"'}, 2};
  e['\\'] = {{'\\', '\\'}, 2};
  e['<'] = {{'\\', 'u', '0', '0', '3', 'c'}, 6};
  e['>'] = {{'\\', 'u', '0', '0', '3', 'e'}, 6};
  e['&'] = {{'\\', 'u', '0', '0', '2', '6'}, 6};
  for (int c = 0x80; c < 0x100; ++c)
    e[c] = {{static_cast<char>(0xEF), static_cast<char>(0xBF), static_cast<char>(0xBD)}, 3};
  return e;
}();
inline bool MayStartSequence(unsigned char c) { return c >= 0xC2 && c <= 0xF4; }

// A JSON string as Go writes it: `<`, `>`, `&` as \u003c, \u003e, \u0026,
// U+2028/9 escaped, each byte of an invalid sequence as U+FFFD.
//
// Bytes that stay as they are (plain ASCII, found 16 at a time, and valid
// multi-byte sequences) are not copied one by one: a run of them is copied
// whole when an escape interrupts it or the string ends. Escapes are one
// table lookup. Output gathers in a stack buffer, so short runs and escapes
// cost no call; long runs are appended to the string directly.
void AppendString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  constexpr std::size_t kBuf = 4096;
  constexpr std::size_t kStep = 32;     // the most a run of <= 16 and one escape write
  constexpr std::size_t kDirect = 256;  // runs this long skip the buffer
  char buf[kBuf];
  char* p = buf;
  char* const lim = buf + kBuf - kStep;
  auto flush = [&] {
    out.append(buf, static_cast<std::size_t>(p - buf));
    p = buf;
  };
  // Copies the run s[from, to); leaves room for one escape after it.
  auto copy = [&](std::size_t from, std::size_t to) {
    const std::size_t k = to - from;
    if (p > lim) flush();
    if (k <= 16 && from + 16 <= n) {
      std::memcpy(p, s + from, 16);  // one fixed-size move; the spare bytes are overwritten
      p += k;
    } else if (k < kDirect) {
      if (p + k + kStep > buf + kBuf) flush();
      std::memcpy(p, s + from, k);
      p += k;
    } else {
      flush();
      out.append(sv.data() + from, k);
    }
  };

  *p++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  for (;;) {
    if (i + 16 <= n) {
      const unsigned mask = SpecialMask16(s + i);
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(mask));
    } else {
      while (i < n && !kSpecial[s[i]]) ++i;
      if (i == n) break;
    }
    char32_t r = 0;
    std::size_t len = 0;
    if (MayStartSequence(s[i])) {
      // Text in other scripts: stay here while sequences follow each other.
      do {
        len = DecodeUTF8Rune(sv, i, r);
        if (len == 0 || r == 0x2028 || r == 0x2029) break;
        i += len;
      } while (i < n && s[i] >= 0x80);
      if (len != 0 && r != 0x2028 && r != 0x2029) continue;
    }
    const unsigned char c = s[i];
    const bool dense = i - run < 8;
    copy(run, i);
    if (len == 0) {
      const Escape& e = kEscape[c];
      std::memcpy(p, e.text, 8);
      p += e.len;
      ++i;
    } else {
      std::memcpy(p, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += len;
    }
    // Binary bodies (images, compressed or encrypted bytes) have an escape
    // every other byte: finding each with the 16-byte scan and copying the
    // one-byte runs between them costs several times a plain byte loop. So
    // when the run before this escape was short, go byte by byte until 16
    // plain bytes in a row say the text is back to long runs (prose with an
    // escape now and then keeps the scan). Random bytes make every branch a
    // coin toss, so the common byte takes none: its table entry (itself, or
    // its escape) is written whole and the pointer moves by its length; only a
    // byte that may start a multi-byte sequence, followed by a continuation
    // byte, is decoded.
    for (unsigned plain = 0; dense && i < n && plain < 16;) {
      if (p > lim) flush();
      const unsigned char b = s[i];
      if (MayStartSequence(b) && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        len = DecodeUTF8Rune(sv, i, r);
        if (len != 0) {
          if (r == 0x2028 || r == 0x2029) {
            std::memcpy(p, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
            p += 6;
          } else {
            std::memcpy(p, s + i, len);
            p += len;
          }
          i += len;
          plain = 0;
          continue;
        }
      }
      const Escape& e = kEscape[b];
      std::memcpy(p, e.text, 8);
      p += e.len;
      ++i;
      plain = (plain + 1) & (static_cast<unsigned>(kSpecial[b]) - 1);  // no branch
    }
    run = i;
  }
  copy(run, n);
  *p++ = '"';
  flush();
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// "key": with the key known to need no escaping.
inline void Key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void AppendHeaders(std::string& out, const PackedHeaders& h) {
  out.push_back('{');
  SortedHeaders sorted(h);
  for (std::size_t i = 0; i < sorted.size();) {
    const std::string_view name = sorted[i].first;
    if (i) out.push_back(',');
    AppendString(out, name);
    out.append(":[");
    for (bool first = true; i < sorted.size() && sorted[i].first == name; ++i, first = false) {
      if (!first) out.push_back(',');
      AppendString(out, sorted[i].second);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void AppendStringList(std::string& out, const StringList& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    AppendString(out, v[i]);
  }
  out.push_back(']');
}

std::size_t HeadersSize(const PackedHeaders& h) { return 2 + h.BlockBytes() + 6 * h.size(); }

}  // namespace

void AppendJSON(std::string& out, const CaptureRecord& r, bool bodies) {
  const std::string_view request_body = bodies ? r.request_body.view() : "";
  const std::string_view response_body = bodies ? r.response_body.view() : "";
  out.reserve(out.size() + 512 + r.url.size() + request_body.size() + response_body.size() +
              HeadersSize(r.request_headers) + HeadersSize(r.response_headers) +
              HeadersSize(r.response_trailers));
  out.append("{\"id\":");
  AppendString(out, r.id);
  out.append(",\"session_id\":");
  AppendString(out, r.session_id);
  out.append(",\"sequence\":");
  AppendInt(out, r.sequence);
  out.append(",\"timestamp\":");
  AppendString(out, FormatRFC3339Nano(r.timestamp));
  out.append(",\"method\":");
  AppendString(out, r.method);
  out.append(",\"url\":");
  AppendString(out, r.url);
  out.append(",\"host\":");
  AppendString(out, r.host);
  out.append(",\"path\":");
  AppendString(out, r.path);
  out.append(",\"protocol\":");
  AppendString(out, r.protocol);
  out.append(",\"request_headers\":");
  AppendHeaders(out, r.request_headers);
  if (!request_body.empty()) {
    out.append(",\"request_body\":");
    AppendString(out, request_body);
  }
  out.append(",\"request_size\":");
  AppendInt(out, r.request_size);
  out.append(",\"status_code\":");
  AppendInt(out, r.status_code);
  out.append(",\"status_text\":");
  AppendString(out, r.status_text);
  out.append(",\"response_headers\":");
  AppendHeaders(out, r.response_headers);
  if (!r.response_trailers.empty()) {
    out.append(",\"response_trailers\":");
    AppendHeaders(out, r.response_trailers);
  }
  if (!response_body.empty()) {
    out.append(",\"response_body\":");
    AppendString(out, response_body);
  }
  out.append(",\"response_size\":");
  AppendInt(out, r.response_size);
  out.append(",\"timing\":{");
  Key(out, "dns_lookup");
  AppendInt(out, r.timing.dns_lookup);
  out.push_back(',');
  Key(out, "tcp_connect");
  AppendInt(out, r.timing.tcp_connect);
  out.push_back(',');
  Key(out, "tls_handshake");
  AppendInt(out, r.timing.tls_handshake);
  out.push_back(',');
  Key(out, "request_sent");
  AppendInt(out, r.timing.request_sent);
  out.push_back(',');
  Key(out, "waiting_ttfb");
  AppendInt(out, r.timing.waiting_ttfb);
  out.push_back(',');
  Key(out, "content_download");
  AppendInt(out, r.timing.content_download);
  out.append("},\"duration\":");
  AppendInt(out, r.duration);
  out.append(",\"remote_addr\":");
  AppendString(out, r.remote_addr);
  out.append(r.tls ? ",\"tls\":true" : ",\"tls\":false");
  if (!r.matched_rules.empty()) {
    out.append(",\"matched_rules\":");
    AppendStringList(out, r.matched_rules);
  }
  if (!r.tags.empty()) {
    out.append(",\"tags\":");
    AppendStringList(out, r.tags);
  }
  if (!r.process_name.empty()) {
    out.append(",\"process_name\":");
    AppendString(out, r.process_name);
  }
  if (r.process_id != 0) {
    out.append(",\"process_id\":");
    AppendInt(out, r.process_id);
  }
  if (r.is_tunnel) out.append(",\"is_tunnel\":true");
  out.push_back('}');
}

std::string EncodeJSON(const CaptureRecord& r) {
  std::string out;
  AppendJSON(out, r);
  return out;
}

namespace {

// What the allocator takes for a block of n bytes: glibc's chunks carry one
// size word and are rounded to 16 bytes, 32 at least.
constexpr std::size_t Chunk(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t c = (n + sizeof(std::size_t) + 15) & ~std::size_t{15};
  return c < 32 ? 32 : c;
}

// Heap bytes behind a string: none while the text fits in the object itself.
std::size_t HeapBytes(const std::string& s) {
  const auto* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof s) return 0;
  return Chunk(s.capacity() + 1);
}

std::size_t HeapBytes(const RecordId& id) { return Chunk(id.HeapBytes()); }

std::size_t HeapBytes(const StringList& v) {
  const std::vector<std::string>* items = v.items();
  if (!items) return 0;
  std::size_t n = Chunk(sizeof *items) + Chunk(items->capacity() * sizeof(std::string));
  for (const auto& s : *items) n += HeapBytes(s);
  return n;
}

// A held record's slot in the store's list (its shared_ptr) and its share of
// the store's id index (a table of 4-byte slots kept at most half full).
constexpr std::size_t kStoreEntryBytes = 16 + 8;

// make_shared places the record after a control block of two counts and a
// vtable pointer.
constexpr std::size_t kControlBlockBytes = 16;

}  // namespace

std::size_t RecordBytes(const CaptureRecord& r) {
  std::size_t n = Chunk(sizeof(CaptureRecord) + kControlBlockBytes) + kStoreEntryBytes;
  for (const std::string* s : {&r.method, &r.url, &r.host, &r.path, &r.protocol, &r.status_text,
                               &r.remote_addr, &r.process_name})
    n += HeapBytes(*s);
  n += r.request_body.PinnedBytes() + r.response_body.PinnedBytes();
  // The session id's block is shared by every record of the session.
  n += HeapBytes(r.id);
  for (const PackedHeaders* h : {&r.request_headers, &r.response_headers, &r.response_trailers})
    n += Chunk(h->BlockBytes());
  n += HeapBytes(r.matched_rules) + HeapBytes(r.tags);
  return n;
}

TimingInfo TimingFromJSON(const Json& j) {
  TimingInfo t;
  if (!j.is_object()) return t;
  auto field = [&](std::string_view key, std::int64_t& out) {
    const Json* v = FindMember(j, key);
    std::int64_t n;
    if (v && JSONToInt64(*v, n)) out = n;
  };
  field("dns_lookup", t.dns_lookup);
  field("tcp_connect", t.tcp_connect);
  field("tls_handshake", t.tls_handshake);
  field("request_sent", t.request_sent);
  field("waiting_ttfb", t.waiting_ttfb);
  field("content_download", t.content_download);
  return t;
}

}  // namespace vantrel::capture
