// The text writer: collected families (metrics/registry.h) in Prometheus' text exposition
// format, version 0.0.4, as GET /metrics answers it.
//
//   # HELP opqbridge_actions_total OneBot actions carried out, by action and retcode.
//   # TYPE opqbridge_actions_total counter
//   opqbridge_actions_total{action="send_group_msg",retcode="0"} 3
//
// A histogram writes its cumulative buckets (NAME_bucket with "le", "+Inf" last), NAME_sum and
// NAME_count. Label values escape '\\', '"' and line breaks; help texts '\\' and line breaks.
// Whole numbers are written without a fraction, others in the shortest form that reads back the
// same; infinities as "+Inf" / "-Inf", not-a-number as "NaN".
//
// Pure functions; any thread.
#ifndef BRIDGE_METRICS_EXPOSITION_H_
#define BRIDGE_METRICS_EXPOSITION_H_

#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace bridge {

// The Content-Type of the text.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Every family, each with its HELP and TYPE lines, then its samples; one line break after each
// line, the last included.
std::string writeExposition(const std::vector<MetricFamily>& families);

// A sample value as the format writes it.
std::string formatMetricValue(double value);

// A label value between its quotes.
std::string escapeLabelValue(std::string_view value);

}  // namespace bridge

#endif  // BRIDGE_METRICS_EXPOSITION_H_
