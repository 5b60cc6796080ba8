#include "fakes/exposition_parser.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

namespace bridge::fakes {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A metric name (letters, digits, '_' and ':', not starting with a digit) or a label name (no
// ':'), from line[i]; false when none starts there.
bool readName(std::string_view line, size_t& i, bool label, std::string* out) {
  const size_t start = i;
  while (i < line.size()) {
    const char c = line[i];
    const bool ok = isLetter(c) || c == '_' || (!label && c == ':') || (i > start && isDigit(c));
    if (!ok) break;
    ++i;
  }
  *out = std::string(line.substr(start, i - start));
  return i > start;
}

// A number as the format writes it: [+-]digits[.digits][(e|E)[+-]digits], or +Inf, -Inf, NaN.
bool readNumber(std::string_view text, double* out) {
  if (text == "+Inf" || text == "Inf") {
    *out = INFINITY;
    return true;
  }
  if (text == "-Inf") {
    *out = -INFINITY;
    return true;
  }
  if (text == "NaN") {
    *out = NAN;
    return true;
  }
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == digits) return false;
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == fraction) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponent = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == exponent) return false;
  }
  if (i != text.size()) return false;
  *out = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

// name{labels} value [timestamp]; empty when it reads, else why not.
std::string readSample(std::string_view line, ExpositionSample* sample) {
  size_t i = 0;
  if (!readName(line, i, false, &sample->name)) return "no metric name";
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      std::string label;
      if (!readName(line, i, true, &label)) return "a label without a name";
      if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
        return "label " + label + " has no =\"";
      }
      i += 2;
      std::string value;
      for (;;) {
        if (i >= line.size()) return "label " + label + "'s value does not end";
        const char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (i >= line.size()) return "label " + label + "'s value ends in an escape";
        const char escaped = line[i++];
        if (escaped == '\\' || escaped == '"') {
          value += escaped;
        } else if (escaped == 'n') {
          value += '\n';
        } else {
          return "label " + label + " has the escape \\" + std::string(1, escaped);
        }
      }
      if (!sample->labels.emplace(label, value).second) return "label " + label + " twice";
      if (i < line.size() && line[i] == ',') {
        ++i;
        // A trailing comma is allowed before '}'.
      } else if (i < line.size() && line[i] != '}') {
        return "labels not separated by ','";
      }
    }
    if (i >= line.size()) return "the labels do not end";
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return "no single blank before the value";
  ++i;
  const size_t valueEnd = line.find(' ', i);
  const std::string_view valueText = line.substr(i, valueEnd - i);
  if (!readNumber(valueText, &sample->value)) {
    return "the value " + std::string(valueText) + " is no number";
  }
  if (valueEnd != std::string_view::npos) {
    const std::string_view stamp = line.substr(valueEnd + 1);
    size_t k = stamp.starts_with('-') ? 1 : 0;
    if (k == stamp.size()) return "an empty timestamp";
    for (; k < stamp.size(); ++k) {
      if (!isDigit(stamp[k])) return "the timestamp is no integer";
    }
  }
  return {};
}

bool endsWith(std::string_view text, std::string_view tail, std::string_view* base) {
  if (!text.ends_with(tail)) return false;
  *base = text.substr(0, text.size() - tail.size());
  return true;
}

}  // namespace

std::optional<double> ExpositionText::value(
    std::string_view name, const std::map<std::string, std::string>& labels) const {
  for (const ExpositionSample& sample : samples) {
    if (sample.name == name && sample.labels == labels) return sample.value;
  }
  return std::nullopt;
}

std::vector<ExpositionSample> ExpositionText::named(std::string_view name) const {
  std::vector<ExpositionSample> found;
  for (const ExpositionSample& sample : samples) {
    if (sample.name == name) found.push_back(sample);
  }
  return found;
}

ExpositionText parseExposition(std::string_view text) {
  ExpositionText parsed;
  if (!text.empty() && !text.ends_with('\n')) {
    parsed.error = "the text does not end with a line break";
    return parsed;
  }
  std::set<std::string> done;  // families whose lines have ended
  std::string current;
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  int number = 0;
  // Moves to `family`, which must not have ended already.
  const auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (!current.empty()) done.insert(current);
    current = family;
    return done.count(family) == 0;
  };
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto fail = [&](const std::string& why) {
      parsed.ok = false;
      parsed.error = "line " + std::to_string(number) + ": " + why + ": " + std::string(line);
      return parsed;
    };
    if (line.empty()) return fail("an empty line");
    if (line.starts_with('#')) {
      const bool helpLine = line.starts_with("# HELP ");
      const bool typeLine = line.starts_with("# TYPE ");
      if (!helpLine && !typeLine) continue;  // any other comment
      size_t i = 7;
      std::string name;
      if (!readName(line, i, false, &name)) return fail("no metric name");
      if (i >= line.size() || line[i] != ' ') return fail("no blank after the name");
      const std::string_view rest = line.substr(i + 1);
      if (!enter(name)) return fail("the family's lines are split");
      if (helpLine) {
        std::string help;
        for (size_t k = 0; k < rest.size(); ++k) {
          if (rest[k] != '\\') {
            help += rest[k];
          } else if (k + 1 < rest.size() && rest[k + 1] == '\\') {
            help += '\\';
            ++k;
          } else if (k + 1 < rest.size() && rest[k + 1] == 'n') {
            help += '\n';
            ++k;
          } else {
            return fail("a help text with a bad escape");
          }
        }
        if (!parsed.help.emplace(name, help).second) return fail("a second HELP");
        continue;
      }
      if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" &&
          rest != "untyped") {
        return fail("an unknown type");
      }
      // A sample before its TYPE has already failed: it belongs to no family.
      if (parsed.types.count(name) != 0) return fail("a second TYPE");
      parsed.types.emplace(name, std::string(rest));
      continue;
    }
    ExpositionSample sample;
    if (const std::string why = readSample(line, &sample); !why.empty()) return fail(why);
    // The family the sample belongs to.
    std::string family = sample.name;
    std::string_view base;
    if (parsed.types.count(family) != 0) {
      if (parsed.types[family] == "histogram") return fail("a histogram's sample without suffix");
    } else if ((endsWith(sample.name, "_bucket", &base) || endsWith(sample.name, "_sum", &base) ||
                endsWith(sample.name, "_count", &base)) &&
               parsed.types.count(std::string(base)) != 0 &&
               (parsed.types[std::string(base)] == "histogram" ||
                (parsed.types[std::string(base)] == "summary" &&
                 !sample.name.ends_with("_bucket")))) {
      family = std::string(base);
    } else {
      return fail("a sample of no family with a TYPE");
    }
    if (sample.name.ends_with("_bucket") && family != sample.name &&
        sample.labels.count("le") == 0) {
      return fail("a bucket without le");
    }
    if (!enter(family)) return fail("the family's lines are split");
    if (!seen.emplace(sample.name, sample.labels).second) return fail("the same sample twice");
    parsed.samples.push_back(std::move(sample));
  }
  // Each histogram's buckets, per set of other labels, grow up to +Inf, which equals the count.
  for (const auto& [family, type] : parsed.types) {
    if (type != "histogram") continue;
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
    for (const ExpositionSample& sample : parsed.samples) {
      if (sample.name != family + "_bucket") continue;
      std::map<std::string, std::string> others = sample.labels;
      double le = 0;
      if (!readNumber(others["le"], &le)) {
        parsed.error = family + ": a bucket's le is no number";
        return parsed;
      }
      others.erase("le");
      series[others].emplace_back(le, sample.value);
    }
    for (const auto& [labels, buckets] : series) {
      for (size_t k = 1; k < buckets.size(); ++k) {
        if (!(buckets[k].first > buckets[k - 1].first) ||
            buckets[k].second < buckets[k - 1].second) {
          parsed.error = family + ": buckets that do not grow";
          return parsed;
        }
      }
      const std::optional<double> count = parsed.value(family + "_count", labels);
      if (buckets.empty() || !std::isinf(buckets.back().first) || !count ||
          *count != buckets.back().second || !parsed.value(family + "_sum", labels)) {
        parsed.error = family + ": no +Inf bucket equal to its _count, or no _sum";
        return parsed;
      }
    }
  }
  parsed.ok = true;
  return parsed;
}

}  // namespace bridge::fakes
