#pragma once

#include <map>
#include <string>
#include <string_view>

#include "scrutel/records.h"

namespace scrutel {

using cvssWeights = std::map<std::string, double, std::less<>>;

// The finding's severity text on the CVSS scale: a word, a CVSS 3 vector or
// the first number in the text; 0 when none of these.
double findingSeverityScore(const Finding& finding);

// CVSS 3.1 base score of an upper-cased, trimmed vector; nothing is validated.
double cvssV3BaseScore(std::string_view vector);

double cvssMetric(const cvssWeights& table, std::string_view value);
const cvssWeights& cvssPRWeights(bool scopeChanged);
double minFloat(double a, double b);
double pow15(double x);
double roundUp1(double x);

}  // namespace scrutel
