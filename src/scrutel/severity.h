#pragma once

#include <map>
#include <string>
#include <string_view>

#include "scrutel/records.h"

namespace scrutel {

using CVSSWeights = std::map<std::string, double, std::less<>>;

// The finding's severity text on the CVSS scale: a word, a CVSS 3 vector or
// the first number in the text; 0 when none of these.
double FindingSeverityScore(const Finding& finding);

// CVSS 3.1 base score of an upper-cased, trimmed vector; nothing is validated.
double CVSSV3BaseScore(std::string_view vector);

double CVSSMetric(const CVSSWeights& table, std::string_view value);
const CVSSWeights& CVSSPRWeights(bool scopeChanged);
double MinFloat(double a, double b);
double Pow15(double x);
double RoundUp1(double x);

}  // namespace scrutel
