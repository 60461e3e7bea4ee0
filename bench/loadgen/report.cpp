/*
 * Writes compact JSON lines to stdout and prefixed notes to stderr, with std::endl flushing each
 * one.
 */
#include "report.h"

#include <cmath>
#include <iostream>

namespace quendal::loadgen {

void Emit(const JsonLine& line) { std::cout << line.dump() << std::endl; }

void Note(const std::string& text) { std::cerr << "loadgen: " << text << std::endl; }

double Round3(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace quendal::loadgen
