// The one description of a report as it travels: every member of the nine
// structs of a report, in wire order, with the record field it carries, and
// for each of the kernel's TCP snapshot values everything the programs do
// with it (the daemon reads it from TCP_INFO, the controller shows it as an
// interval table column and as a key of the JSON lines). The record of those
// values (tcp_snapshot), the encoder and decoders of reports
// (common/protocol.cc, common/reports_reply_reader.cc), the daemon's kernel
// query (daemon/reports.cc), the table's columns and the JSON lines are all
// made from TARNSTOCK_REPORT_MEMBERS; a new kernel value is one K line.
//
// The table is an X-macro list rather than an array of member pointers
// because it must also declare the record's fields, name the kernel's
// fields in the daemon and expand into the variadic argument lists of the
// XML-RPC library's builder and decomposer, which take the format string and
// its arguments in one call; none of that can be done by walking an array.
// Code that walks the snapshot values at run time uses tcp_snapshot_fields,
// the array made from the same list.
//
// Thread safety: constants and functions of their arguments only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnstock {

// How the controller shows a kernel snapshot value; each way has its unit.
enum tcp_value_shown : uint8_t {
  tcp_shown_count,         // segments or bytes as the daemon's stack counts them (-s), "[#]"
  tcp_shown_microseconds,  // the table shows milliseconds with one decimal, "[ms]"
  tcp_shown_bytes,         // "[B]"
  tcp_shown_ca_state,      // the table shows the congestion-avoidance state's name
};

// The unit text of a value's column in the interval table.
constexpr const char* tcp_column_unit(tcp_value_shown shown) {
  switch (shown) {
    case tcp_shown_count:
      return "[#]";
    case tcp_shown_microseconds:
      return "[ms]";
    case tcp_shown_bytes:
      return "[B]";
    default:
      return "";
  }
}

// The kernels whose TCP_INFO fills a snapshot value; other systems send 0.
enum tcp_value_source : uint8_t {
  tcp_from_linux_only,
  tcp_from_linux_freebsd,
};

// Every member of a report, in wire order. Each entry names the index of its
// struct in the report's array (0 to 8), its member name on the wire, and:
//
//   R(struct, name, codec, field): a member of report_record's field
//   K(struct, name, shown, header, source, column, json key, json): a kernel
//     snapshot value, tcp_snapshot's field name, a uint32_t that travels as
//     the int with its bits; shown as tcp_shown_<shown>, in the interval
//     table's column with this header, filled by tcp_from_<source>; column
//     is its place among the table's kernel columns and json its place among
//     the kernel values of a JSON report line, both from 0, each once (the
//     wire, the table and the JSON lines each keep the order they have
//     always shown the values in)
//   C(struct, name, codec, field, bit): a member of report_record's
//     counters.field, sent only while its tcp_counter_bit is known
//
// The codecs (wire_encode_* and wire_decode_* below): whole, an integer field
// as an int (its low 32 bits; read back widened with its sign, or with the
// same bits for an unsigned field); high and low, the halves of a 64-bit
// counter as two ints; real, a double (finite on the wire, wire_double).
//
// Readers take further members in every struct; the cumulative counters are
// optional, as older daemons send none.
// One member a line, its fields in columns: the formatter leaves the list
// as it is.
// clang-format off
#define TARNSTOCK_REPORT_MEMBERS(R, K, C)                                                         \
  /* The endpoint and the period. */                                                              \
  R(0, id,            whole, id)                                                                  \
  R(0, endpoint,      whole, endpoint)                                                            \
  R(0, type,          whole, type)                                                                \
  R(0, begin_tv_sec,  whole, begin.seconds)                                                       \
  R(0, begin_tv_nsec, whole, begin.nanoseconds)                                                   \
  R(0, end_tv_sec,    whole, end.seconds)                                                         \
  R(0, end_tv_nsec,   whole, end.nanoseconds)                                                     \
  /* Bytes and blocks moved. */                                                                   \
  R(1, bytes_read_high,         high,  bytes_read)                                                \
  R(1, bytes_read_low,          low,   bytes_read)                                                \
  R(1, bytes_written_high,      high,  bytes_written)                                             \
  R(1, bytes_written_low,       low,   bytes_written)                                             \
  R(2, request_blocks_read,     whole, request_blocks_read)                                       \
  R(2, request_blocks_written,  whole, request_blocks_written)                                    \
  R(2, response_blocks_read,    whole, response_blocks_read)                                      \
  R(2, response_blocks_written, whole, response_blocks_written)                                   \
  /* The application's statistics, and the path and interface MTU. */                             \
  R(3, rtt_min,   real,  rtt_min)                                                                 \
  R(3, rtt_max,   real,  rtt_max)                                                                 \
  R(3, rtt_sum,   real,  rtt_sum)                                                                 \
  R(3, iat_min,   real,  iat_min)                                                                 \
  R(3, iat_max,   real,  iat_max)                                                                 \
  R(3, iat_sum,   real,  iat_sum)                                                                 \
  R(3, delay_min, real,  delay_min)                                                               \
  R(3, delay_max, real,  delay_max)                                                               \
  R(3, delay_sum, real,  delay_sum)                                                               \
  R(4, pmtu,      whole, pmtu)                                                                    \
  R(4, imtu,      whole, imtu)                                                                    \
  /* The kernel's snapshot: shown as, header, source, column, JSON key, JSON place. */            \
  K(5, tcpi_snd_cwnd,     count,        "cwnd",     linux_freebsd, 0,  "tcpi_snd_cwnd",      0)   \
  K(5, tcpi_snd_ssthresh, count,        "ssth",     linux_freebsd, 1,  "tcpi_snd_ssthresh",  1)   \
  K(5, tcpi_unacked,      count,        "uack",     linux_only,    2,  "tcpi_unacked",       2)   \
  K(5, tcpi_sacked,       count,        "sack",     linux_only,    3,  "tcpi_sacked",        3)   \
  K(5, tcpi_lost,         count,        "lost",     linux_only,    4,  "tcpi_lost",          4)   \
  K(6, tcpi_retrans,      count,        "retr",     linux_only,    5,  "tcpi_retrans",       5)   \
  K(6, tcpi_retransmits,  count,        "tret",     linux_only,    6,  "tcpi_retransmits",   6)   \
  K(6, tcpi_fackets,      count,        "fack",     linux_only,    7,  "tcpi_fackets",       7)   \
  K(6, tcpi_reordering,   count,        "reor",     linux_only,    8,  "tcpi_reordering",    8)   \
  K(6, tcpi_rtt,          microseconds, "rtt",      linux_freebsd, 10, "tcpi_rtt_us",        9)   \
  K(7, tcpi_rttvar,       microseconds, "rttvar",   linux_freebsd, 11, "tcpi_rttvar_us",     10)  \
  K(7, tcpi_rto,          microseconds, "rto",      linux_freebsd, 12, "tcpi_rto_us",        11)  \
  K(7, tcpi_backoff,      count,        "bkof",     linux_only,    9,  "tcpi_backoff",       12)  \
  K(7, tcpi_ca_state,     ca_state,     "ca state", linux_only,    13, "tcpi_ca_state",      14)  \
  K(7, tcpi_snd_mss,      bytes,        "smss",     linux_freebsd, 14, "tcpi_snd_mss_bytes", 13)  \
  /* The kernel's cumulative counters, after the snapshot values. */                              \
  C(7, tcpi_total_retrans,      whole, total_retrans, tcp_counter_total_retrans)                  \
  C(7, tcpi_bytes_retrans_high, high,  bytes_retrans, tcp_counter_bytes_retrans)                  \
  C(7, tcpi_bytes_retrans_low,  low,   bytes_retrans, tcp_counter_bytes_retrans)                  \
  C(7, tcpi_delivery_rate_high, high,  delivery_rate, tcp_counter_delivery_rate)                  \
  C(7, tcpi_delivery_rate_low,  low,   delivery_rate, tcp_counter_delivery_rate)                  \
  C(7, tcpi_min_rtt,            whole, min_rtt,       tcp_counter_min_rtt)                        \
  /* The directions' states. */                                                                   \
  R(8, status, whole, status)
// clang-format on

// An entry kind a consumer of the list passes over.
#define TARNSTOCK_LAYOUT_SKIP(...)

// The kernel snapshot values alone, as K entries.
#define TARNSTOCK_TCP_SNAPSHOT_FIELDS(K) \
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, K, TARNSTOCK_LAYOUT_SKIP)

// The kernel's TCP information at the end of a report's period, in its own
// units (microseconds for the times); 0 where the platform does not provide
// a value.
struct tcp_snapshot {
#define TARNSTOCK_SNAPSHOT_FIELD(wire_struct, name, ...) uint32_t name = 0;
  TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SNAPSHOT_FIELD)
#undef TARNSTOCK_SNAPSHOT_FIELD
};

// One kernel snapshot value as its K entry describes it.
struct tcp_field {
  const char* name;  // the wire member and tcp_snapshot's field
  uint32_t tcp_snapshot::*value;
  int wire_struct;
  tcp_value_shown shown;
  const char* header;  // the interval table's column header
  tcp_value_source source;
  int column;            // place among the table's kernel columns
  const char* json_key;  // key of the JSON report lines
  int json;              // place among the kernel values of a JSON report line
};

// One tcp_field for each K entry, its fields in their order (the formatter
// would set them in columns).
// clang-format off
constexpr tcp_field tcp_snapshot_fields[] = {
#define TARNSTOCK_SNAPSHOT_DESCRIPTION(wire_struct, name, shown, header, source, column, json_key, \
                                       json)                                                       \
  {#name, &tcp_snapshot::name, wire_struct, tcp_shown_##shown, header, tcp_from_##source, column,  \
   json_key, json},
    TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SNAPSHOT_DESCRIPTION)
#undef TARNSTOCK_SNAPSHOT_DESCRIPTION
};
// clang-format on

constexpr size_t tcp_snapshot_field_count = std::size(tcp_snapshot_fields);

// The snapshot values ordered by a place (&tcp_field::column or
// &tcp_field::json).
constexpr std::array<tcp_field, tcp_snapshot_field_count> tcp_fields_by(int tcp_field::*place) {
  std::array<tcp_field, tcp_snapshot_field_count> ordered{};
  std::copy(std::begin(tcp_snapshot_fields), std::end(tcp_snapshot_fields), ordered.begin());
  std::sort(ordered.begin(), ordered.end(),
            [place](const tcp_field& a, const tcp_field& b) { return a.*place < b.*place; });
  return ordered;
}

// Whether each place from 0 to the count is taken exactly once.
constexpr bool tcp_places_unique(int tcp_field::*place) {
  const auto ordered = tcp_fields_by(place);
  for (size_t k = 0; k < ordered.size(); ++k) {
    if (ordered[k].*place != static_cast<int>(k)) return false;
  }
  return true;
}
static_assert(tcp_places_unique(&tcp_field::column), "each kernel column place once");
static_assert(tcp_places_unique(&tcp_field::json), "each JSON place once");

// --- codecs -----------------------------------------------------------------

// The library's types of each codec's wire value.
using wire_type_whole = int32_t;
using wire_type_high = int32_t;
using wire_type_low = int32_t;
using wire_type_real = double;

// Wire values of a field. A double's, wire_encode_real, is wire_double's
// finite substitute (common/protocol.h).
template <typename integer>
constexpr int32_t wire_encode_whole(integer field) {
  return static_cast<int32_t>(field);
}
constexpr int32_t wire_encode_high(uint64_t field) {
  return static_cast<int32_t>(static_cast<uint32_t>(field >> 32));
}
constexpr int32_t wire_encode_low(uint64_t field) {
  return static_cast<int32_t>(static_cast<uint32_t>(field));
}

// A field from its wire value. The halves of a 64-bit counter each set
// their own, in either order.
template <typename integer>
constexpr void wire_decode_whole(int32_t wire, integer& field) {
  field = static_cast<integer>(wire);
}
constexpr void wire_decode_high(int32_t wire, uint64_t& field) {
  field = (field & 0xffffffffu) | uint64_t{static_cast<uint32_t>(wire)} << 32;
}
constexpr void wire_decode_low(int32_t wire, uint64_t& field) {
  field = (field & ~uint64_t{0xffffffffu}) | static_cast<uint32_t>(wire);
}
constexpr void wire_decode_real(double wire, double& field) { field = wire; }

}  // namespace tarnstock
