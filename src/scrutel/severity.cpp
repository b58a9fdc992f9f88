/*
 * Reduces the severity text of a finding to one number. FindingSeverityScore tries the fixed
 * words, then a CVSS 3 vector, then the first readable number. For a vector, CVSSV3BaseScore
 * splits it into metrics, looks up their weights in constant tables and applies the base score
 * formula. No errors are reported: text that yields nothing scores 0, just like a vector without
 * impact.
 */
#include "scrutel/severity.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/strings.h"

namespace scrutel {

namespace {

const CVSSWeights kAttackVector = {{"N", 0.85}, {"A", 0.62}, {"L", 0.55}, {"P", 0.2}};
const CVSSWeights kAttackComplexity = {{"L", 0.77}, {"H", 0.44}};
const CVSSWeights kPrivilegesUnchanged = {{"N", 0.85}, {"L", 0.62}, {"H", 0.27}};
const CVSSWeights kPrivilegesChanged = {{"N", 0.85}, {"L", 0.68}, {"H", 0.5}};
const CVSSWeights kUserInteraction = {{"N", 0.85}, {"R", 0.62}};
const CVSSWeights kImpact = {{"H", 0.56}, {"L", 0.22}, {"N", 0}};

// A run of digits and dots that reads as one decimal number (7.5, 10, .5).
bool readNumber(std::string_view run, double& value) {
  int dots = 0, digits = 0;
  // The caller passes digits and dots alone, so whatever is not a dot counts as a digit.
  for (char c : run) (c == '.' ? dots : digits)++;
  if (dots > 1 || digits == 0) return false;
  std::string text(run);
  if (text.front() == '.') text.insert(text.begin(), '0');
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole run must be consumed, and a number too large for a double is refused through res.ec.
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

double FindingSeverityScore(const Finding& finding) {
  const std::string t = base::AsciiUpper(base::TrimSpace(finding.severity));
  if (t == "LOW") return 1.0;
  // MEDIUM, HIGH and CRITICAL each take the lowest score of their CVSS 3 rating band.
  if (t == "MEDIUM") return 4.0;
  if (t == "HIGH") return 7.0;
  if (t == "CRITICAL") return 9.0;
  // Has to come before the number scan, which would read 3.1 out of the prefix "CVSS:3.1".
  if (t.size() >= 7 && t.compare(0, 7, "CVSS:3.") == 0) return CVSSV3BaseScore(t);

  const std::string_view text = finding.severity;
  size_t i = 0;
  while (i < text.size()) {
    const auto isRunChar = [&](size_t k) {
      return std::isdigit(static_cast<unsigned char>(text[k])) || text[k] == '.';
    };
    if (!isRunChar(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && isRunChar(end)) ++end;
    double value = 0;
    // A refused run is skipped whole: in "1.2.3 7.5" the first run has two dots, so the result is
    // 7.5.
    if (readNumber(text.substr(i, end - i), value)) return value;
    i = end;
  }
  return 0;
}

double CVSSV3BaseScore(std::string_view vector) {
  std::map<std::string, std::string, std::less<>> metrics;
  size_t start = 0;
  for (;;) {
    const auto slash = vector.find('/', start);
    // In the last piece slash is npos, and the huge length makes substr take the rest.
    const std::string_view piece = vector.substr(start, slash - start);
    const auto colon = piece.find(':');
    if (colon != std::string_view::npos) {
      // A repeated metric keeps its last value. The prefix lands here too, under the key "CVSS",
      // which is not looked up.
      metrics[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The returned view points into metrics, so the map must not change while one is in use. An
  // absent metric gives an empty view.
  const auto value = [&](std::string_view name) -> std::string_view {
    auto it = metrics.find(name);
    return it == metrics.end() ? std::string_view() : std::string_view(it->second);
  };

  const bool scopeChanged = value("S") == "C";
  const double av = CVSSMetric(kAttackVector, value("AV"));
  const double ac = CVSSMetric(kAttackComplexity, value("AC"));
  const double pr = CVSSMetric(CVSSPRWeights(scopeChanged), value("PR"));
  const double ui = CVSSMetric(kUserInteraction, value("UI"));
  const double c = CVSSMetric(kImpact, value("C"));
  const double i = CVSSMetric(kImpact, value("I"));
  const double a = CVSSMetric(kImpact, value("A"));

  // With N, L, N, N for AV, AC, PR, UI, scope U and H for all three impacts, iss is 1 - 0.44^3 =
  // 0.9148. The impact part is 6.42 * 0.9148 = 5.873, exploitability is 3.887, and their sum 9.760
  // rounds up to 9.8.
  const double iss = 1 - ((1 - c) * (1 - i)) * (1 - a);
  if (iss <= 0) return 0;
  const double exploitability = 8.22 * av * ac * pr * ui;
  double raw = 0;
  if (scopeChanged) {
    raw = 1.08 * (7.52 * (iss - 0.029) - 3.25 * Pow15(iss - 0.02) + exploitability);
  } else {
    raw = 6.42 * iss + exploitability;
  }
  return RoundUp1(MinFloat(raw, 10));
}

// An unknown or missing value weighs 0. For an impact metric that equals N; for one of the other
// four it makes the whole exploitability product 0.
double CVSSMetric(const CVSSWeights& table, std::string_view value) {
  auto it = table.find(value);
  return it == table.end() ? 0 : it->second;
}

const CVSSWeights& CVSSPRWeights(bool scopeChanged) {
  return scopeChanged ? kPrivilegesChanged : kPrivilegesUnchanged;
}

double MinFloat(double a, double b) { return a < b ? a : b; }

double Pow15(double x) {
  double result = 1;
  for (int k = 0; k < 15; ++k) result *= x;
  return result;
}

// The added amount is just below 1 so that an exact tenth stays: 4.02 gives 41.199..., hence 4.1,
// while 4.0 gives 40.999..., hence 4.0. Meant for values that are not negative, since trunc cuts
// toward zero.
double RoundUp1(double x) { return std::trunc(x * 10 + 0.999999999) / 10; }

}  // namespace scrutel
