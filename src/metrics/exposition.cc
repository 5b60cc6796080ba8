#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace bridge {
namespace {

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// NAME{a="1",b="2"} VALUE, with `extra` (the histogram's le) after the sample's own labels.
void writeLine(std::string& out, std::string_view name, const MetricLabels& labels,
               const std::pair<std::string, std::string>* extra, double value) {
  out += name;
  if (!labels.empty() || extra != nullptr) {
    out += '{';
    bool first = true;
    const auto label = [&](const std::pair<std::string, std::string>& pair) {
      if (!first) out += ',';
      first = false;
      out += pair.first;
      out += "=\"";
      out += escapeLabelValue(pair.second);
      out += '"';
    };
    for (const auto& pair : labels) label(pair);
    if (extra != nullptr) label(*extra);
    out += '}';
  }
  out += ' ';
  out += formatMetricValue(value);
  out += '\n';
}

}  // namespace

std::string formatMetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts are whole numbers: written as such up to where doubles stop holding every integer.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string writeExposition(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += "# HELP " + family.name + " " + escapeHelp(family.help) + "\n";
    out += "# TYPE " + family.name + " " + typeName(family.type) + "\n";
    for (const MetricSample& sample : family.samples) {
      if (family.type != MetricType::kHistogram) {
        writeLine(out, family.name, sample.labels, nullptr, sample.value);
        continue;
      }
      const std::string bucket = family.name + "_bucket";
      for (const auto& [bound, count] : sample.buckets) {
        const std::pair<std::string, std::string> le{"le", formatMetricValue(bound)};
        writeLine(out, bucket, sample.labels, &le, static_cast<double>(count));
      }
      writeLine(out, family.name + "_sum", sample.labels, nullptr, sample.value);
      writeLine(out, family.name + "_count", sample.labels, nullptr,
                static_cast<double>(sample.count));
    }
  }
  return out;
}

}  // namespace bridge
