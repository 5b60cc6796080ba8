// ExpositionText: a strict reader of Prometheus' text exposition format (version 0.0.4), for the
// tests of GET /metrics. Every line must be a comment ("# HELP name text", "# TYPE name type",
// or another "# ..." line) or a sample, "name{label="value",...} value"; anything else makes
// the whole text unreadable, with the first offending line and why.
//
// Stricter than Prometheus where a mistake of ours would hide: the text must end with a line
// break and hold no empty line; a family has one HELP and one TYPE, both before its samples;
// every sample belongs to a family whose TYPE came (a histogram's samples are NAME_bucket with
// an "le" label, NAME_sum and NAME_count); a sample's labels are unique in it and no sample
// repeats; label values use only the escapes \\, \" and \n; values are numbers, +Inf, -Inf or
// NaN; a histogram's buckets grow with "le" and its "+Inf" bucket equals its count.
//
// Plain values; any thread.
#ifndef BRIDGE_TESTS_FAKES_EXPOSITION_PARSER_H_
#define BRIDGE_TESTS_FAKES_EXPOSITION_PARSER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::fakes {

struct ExpositionSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ExpositionText {
  bool ok = false;
  std::string error;                         // when not ok: "line N: why: the line"
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
  std::map<std::string, std::string> help;   // family name -> its help text, unescaped
  std::vector<ExpositionSample> samples;

  // The value of the sample with this name and exactly these labels.
  std::optional<double> value(std::string_view name,
                              const std::map<std::string, std::string>& labels = {}) const;
  // The samples of this name (any labels).
  std::vector<ExpositionSample> named(std::string_view name) const;
};

ExpositionText parseExposition(std::string_view text);

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_EXPOSITION_PARSER_H_
